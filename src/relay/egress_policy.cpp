#include "relay/egress_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "relay/addresses.h"

namespace tolvane::relay {
namespace {

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherArp = 0x0806;
constexpr std::size_t kEthernetHeader = 14;
constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpRst = 0x04;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint16_t kDnsPort = 53;
// A bound on the rule's port list, so a config line cannot make a rule of
// any size.
constexpr std::size_t kMaxPortRanges = 64;

constexpr std::array<const char*, static_cast<std::size_t>(BuiltInRule::Count)> kBuiltInNames{
    "malformed", "fragment", "gateway", "host", "loopback", "link_local", "private", "reserved"};

std::uint16_t read16(ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::optional<std::vector<PortRange>> parsePorts(std::string_view text) {
  std::vector<PortRange> ranges;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const auto dash = item.find('-');
    const auto low = parsePort(item.substr(0, dash));
    const auto high = dash == std::string_view::npos ? low : parsePort(item.substr(dash + 1));
    if (!low || !high || *high < *low || ranges.size() == kMaxPortRanges) return std::nullopt;
    ranges.push_back({*low, *high});
    if (comma == std::string_view::npos) return ranges;
    text.remove_prefix(comma + 1);
  }
}

bool inRange(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

// The checksum of the internet protocols over `bytes`, added to `sum`.
std::uint32_t addOnes(ByteView bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += read16(bytes, i);
  if (bytes.size() % 2) sum += static_cast<std::uint32_t>(bytes.back()) << 8;
  return sum;
}

std::uint16_t foldOnes(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

void write16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::variant<NatRule, std::string> parseNatRule(std::string_view text, bool allow) {
  const char* option = allow ? "--nat-allow" : "--nat-deny";
  const auto bad = [&] {
    return fmt::format("{} expects CIDR[:PORTS] such as 192.168.1.0/24 or 10.0.0.5/32:80,8000-8099, not \"{}\"",
                       option, text);
  };
  NatRule rule;
  rule.allow = allow;
  rule.text = std::string(text);
  std::string_view cidr = text;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    auto ports = parsePorts(text.substr(colon + 1));
    if (!ports) return bad();
    rule.ports = std::move(*ports);
    cidr = text.substr(0, colon);
  }
  const auto slash = cidr.find('/');
  const auto address = parseIpv4(cidr.substr(0, slash));
  if (!address) return bad();
  unsigned prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view bits = cidr.substr(slash + 1);
    const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix > 32) return bad();
  }
  rule.mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  const std::uint32_t value = toUint32(*address);
  // 10.1.2.3/8 is most likely a typo for a host: say so rather than guess.
  if ((value & rule.mask) != value) {
    return fmt::format("{} {}: the address has bits beyond the /{} prefix (the network is {}/{})", option, text,
                       prefix, formatIpv4(fromUint32(value & rule.mask)), prefix);
  }
  rule.network = value;
  return rule;
}

EgressPolicy::EgressPolicy(EgressSettings settings, std::function<bool(const Ipv4Address&)> hostAddress)
    : settings_(std::move(settings)), hostAddress_(std::move(hostAddress)) {
  names_.assign(kBuiltInNames.begin(), kBuiltInNames.end());
  for (const NatRule& rule : settings_.rules) names_.push_back((rule.allow ? "allow " : "deny ") + rule.text);
}

std::optional<std::size_t> EgressPolicy::refusal(const Ipv4Address& destination, std::uint8_t protocol,
                                                 std::optional<std::uint16_t> port) const {
  const auto builtIn = [](BuiltInRule rule) { return static_cast<std::size_t>(rule); };
  const std::uint32_t to = toUint32(destination);
  const std::uint32_t gateway = toUint32(settings_.gateway);
  // The stack answers ping at the gateway and its DNS forwarder, and
  // forwards DNS to the host's resolver; every other address of its
  // network stands for the host itself.
  if ((to & settings_.segmentMask) == (gateway & settings_.segmentMask)) {
    const bool forwarder = to == toUint32(settings_.dns);
    if ((to == gateway || forwarder) && protocol == kIcmp) return std::nullopt;
    if (forwarder && port == kDnsPort) return std::nullopt;
    return builtIn(BuiltInRule::Gateway);
  }
  for (std::size_t i = 0; i < settings_.rules.size(); ++i) {
    const NatRule& rule = settings_.rules[i];
    if ((to & rule.mask) != rule.network) continue;
    if (!rule.ports.empty()) {
      if (!port) continue;
      const bool listed = std::any_of(rule.ports.begin(), rule.ports.end(),
                                      [&](const PortRange& r) { return *port >= r.low && *port <= r.high; });
      if (!listed) continue;
    }
    if (rule.allow) return std::nullopt;
    return static_cast<std::size_t>(BuiltInRule::Count) + i;
  }
  if (inRange(to, 0x7F000000u, 8)) return builtIn(BuiltInRule::Loopback);
  if (hostAddress_ && hostAddress_(destination)) return builtIn(BuiltInRule::Host);
  if (inRange(to, 0xA9FE0000u, 16)) return builtIn(BuiltInRule::LinkLocal);
  if (inRange(to, 0x0A000000u, 8) || inRange(to, 0xAC100000u, 12) || inRange(to, 0xC0A80000u, 16) ||
      inRange(to, 0x64400000u, 10))
    return builtIn(BuiltInRule::Private);
  if (inRange(to, 0x00000000u, 8) || inRange(to, 0xE0000000u, 3)) return builtIn(BuiltInRule::Reserved);
  return std::nullopt;
}

EgressVerdict EgressPolicy::decide(ByteView frame) const {
  EgressVerdict verdict;
  const auto refuse = [&verdict](std::size_t rule) {
    verdict.kind = EgressVerdict::Kind::Refuse;
    verdict.rule = rule;
    return verdict;
  };
  const auto malformed = [&] { return refuse(static_cast<std::size_t>(BuiltInRule::Malformed)); };
  if (frame.size() < kEthernetHeader) return verdict;
  const std::uint16_t type = read16(frame, 12);
  if (type == kEtherArp) {
    verdict.kind = EgressVerdict::Kind::Pass;
    return verdict;
  }
  if (type != kEtherIpv4) return verdict;
  const ByteView ip = frame.subspan(kEthernetHeader);
  if (ip.size() < 20 || ip[0] >> 4 != 4) return malformed();
  const std::size_t headerLength = std::size_t{ip[0] & 0x0Fu} * 4;
  const std::size_t totalLength = read16(ip, 2);
  if (headerLength < 20 || totalLength < headerLength || totalLength > ip.size()) return malformed();
  std::copy_n(ip.begin() + 16, 4, verdict.destination.begin());
  verdict.protocol = ip[9];
  const std::uint32_t to = toUint32(verdict.destination);
  // Broadcasts and multicasts are not the gateway's to carry out.
  const std::uint32_t segmentBroadcast = (toUint32(settings_.gateway) & settings_.segmentMask) | ~settings_.segmentMask;
  if (to == 0xFFFFFFFFu || to == segmentBroadcast || inRange(to, 0xE0000000u, 4))
    return verdict;
  const std::uint16_t fragment = read16(ip, 6);
  if ((fragment & 0x3FFF) != 0) return refuse(static_cast<std::size_t>(BuiltInRule::Fragment));
  const ByteView payload = ip.subspan(headerLength, totalLength - headerLength);
  std::optional<std::uint16_t> port;
  switch (verdict.protocol) {
    case kIcmp:
      if (payload.size() < 8) return malformed();
      // Only echo requests make the stack send anything out.
      if (payload[0] != kIcmpEchoRequest) return verdict;
      break;
    case kUdp:
      if (payload.size() < 8) return malformed();
      port = read16(payload, 2);
      break;
    case kTcp: {
      if (payload.size() < 20) return malformed();
      const std::uint8_t flags = payload[13];
      // Segments of a connection the policy let open, or ones the stack
      // answers with a reset itself.
      if ((flags & (kTcpSyn | kTcpAck | kTcpRst)) != kTcpSyn) {
        verdict.kind = EgressVerdict::Kind::Pass;
        return verdict;
      }
      port = read16(payload, 2);
      verdict.tcpSyn = true;
      break;
    }
    default: return verdict;
  }
  verdict.port = port.value_or(0);
  if (auto rule = refusal(verdict.destination, verdict.protocol, port)) return refuse(*rule);
  verdict.kind = EgressVerdict::Kind::Pass;
  verdict.newConnection = verdict.tcpSyn;
  return verdict;
}

Bytes tcpResetFor(ByteView syn) {
  const ByteView ip = syn.subspan(kEthernetHeader);
  const std::size_t headerLength = std::size_t{ip[0] & 0x0Fu} * 4;
  const std::size_t segmentLength = read16(ip, 2) - headerLength;
  const ByteView tcp = ip.subspan(headerLength);
  const std::size_t dataOffset = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  const std::uint32_t seq = static_cast<std::uint32_t>(read16(tcp, 4)) << 16 | read16(tcp, 6);
  // The SYN takes one sequence number, its data (if any) the rest.
  const std::uint32_t ack = seq + 1 + static_cast<std::uint32_t>(segmentLength > dataOffset ? segmentLength - dataOffset : 0);

  Bytes reset(kEthernetHeader + 20 + 20, 0);
  std::copy_n(syn.begin() + 6, 6, reset.begin());      // to the guest
  std::copy_n(syn.begin(), 6, reset.begin() + 6);      // from the gateway's MAC it addressed
  write16(reset, 12, kEtherIpv4);
  const std::size_t i = kEthernetHeader;
  reset[i] = 0x45;
  write16(reset, i + 2, 40);
  reset[i + 8] = 64;
  reset[i + 9] = kTcp;
  std::copy_n(ip.begin() + 16, 4, reset.begin() + i + 12);  // from the address it tried
  std::copy_n(ip.begin() + 12, 4, reset.begin() + i + 16);
  write16(reset, i + 10, foldOnes(addOnes(ByteView(reset).subspan(i, 20))));
  const std::size_t t = i + 20;
  write16(reset, t, read16(tcp, 2));
  write16(reset, t + 2, read16(tcp, 0));
  write16(reset, t + 8, static_cast<std::uint16_t>(ack >> 16));
  write16(reset, t + 10, static_cast<std::uint16_t>(ack));
  reset[t + 12] = 0x50;
  reset[t + 13] = kTcpRst | kTcpAck;
  // Pseudo header: addresses, protocol and the segment's length.
  std::uint32_t sum = addOnes(ByteView(reset).subspan(i + 12, 8));
  sum += kTcp + 20;
  write16(reset, t + 16, foldOnes(addOnes(ByteView(reset).subspan(t, 20), sum)));
  return reset;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace tolvane::relay
