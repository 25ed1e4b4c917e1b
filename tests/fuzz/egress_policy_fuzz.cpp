// The NAT port's egress policy: any frame gets a verdict without being read
// past its end, the same one twice; a refusal names a rule the policy has;
// nothing passes that would open a connection to a refused address (an
// oracle written apart from the policy's checks); and the reset for a
// refused SYN is a well-formed TCP segment back to the sender. Rule texts
// parse or are refused, and a parsed rule means what its text says.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "relay/egress_policy.h"

using namespace tolvane;
using namespace tolvane::relay;

namespace {

constexpr Ipv4Address kGateway{10, 0, 0, 254};
constexpr Ipv4Address kDns{10, 0, 0, 253};
constexpr Ipv4Address kHost{203, 0, 113, 7};

std::uint16_t read16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

bool checksumHolds(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

const EgressPolicy& policy() {
  static const EgressPolicy p = [] {
    EgressSettings settings;
    settings.gateway = kGateway;
    settings.dns = kDns;
    settings.rules.push_back(std::get<NatRule>(parseNatRule("192.168.1.0/24:80", true)));
    settings.rules.push_back(std::get<NatRule>(parseNatRule("198.51.100.0/24", false)));
    return EgressPolicy(settings, [](const Ipv4Address& a) { return a == kHost; });
  }();
  return p;
}

// Whether a packet that would make the stack reach `to` (protocol, port)
// must have been refused, by the ranges as documented.
bool forbidden(const Ipv4Address& to, std::uint8_t protocol, std::uint16_t port) {
  const auto in = [&](std::uint8_t a, std::uint8_t b, int bits) {
    const std::uint32_t value = std::uint32_t(to[0]) << 24 | std::uint32_t(to[1]) << 16 | std::uint32_t(to[2]) << 8 | to[3];
    const std::uint32_t net = std::uint32_t(a) << 24 | std::uint32_t(b) << 16;
    return (value >> (32 - bits)) == (net >> (32 - bits));
  };
  if (to[0] == 10 && to[1] == 0 && to[2] == 0) {  // the segment
    if ((to == kGateway || to == kDns) && protocol == 1) return false;
    return !(to == kDns && port == 53 && protocol != 1);
  }
  if (to[0] == 192 && to[1] == 168 && to[2] == 1 && protocol != 1 && port == 80) return false;
  if (to[0] == 198 && to[1] == 51 && to[2] == 100) return true;
  return to == kHost || in(127, 0, 8) || in(169, 254, 16) || in(10, 0, 8) || in(172, 16, 12) || in(192, 168, 16) ||
         in(100, 64, 10) || in(0, 0, 8) || in(224, 0, 3);
}

void checkFrame(const Bytes& frame) {
  const EgressPolicy& p = policy();
  const EgressVerdict v = p.decide(frame);
  const EgressVerdict again = p.decide(frame);
  FUZZ_CHECK(v.kind == again.kind && v.rule == again.rule && v.newConnection == again.newConnection);
  if (v.kind == EgressVerdict::Kind::Refuse) FUZZ_CHECK(v.rule < p.ruleNames().size());
  if (v.kind == EgressVerdict::Kind::Refuse && p.ruleNames()[v.rule].starts_with("allow ")) FUZZ_CHECK(false);
  if (frame.size() < 34 || read16(frame, 12) != 0x0800) return;
  const std::size_t ihl = std::size_t{frame[14] & 0x0Fu} * 4;
  // A packet the stack would send out: a TCP SYN, a UDP datagram, an echo request.
  const std::uint8_t protocol = frame[23];
  if (v.kind == EgressVerdict::Kind::Pass && ihl >= 20 && frame.size() >= 14 + ihl + 8) {
    const std::uint8_t* l4 = frame.data() + 14 + ihl;
    const bool opens = (protocol == 17) || (protocol == 6 && frame.size() >= 14 + ihl + 14 && (l4[13] & 0x16) == 0x02) ||
                       (protocol == 1 && l4[0] == 8);
    const std::uint16_t port = protocol == 1 ? 0 : static_cast<std::uint16_t>(l4[2] << 8 | l4[3]);
    Ipv4Address to;
    std::copy_n(frame.begin() + 30, 4, to.begin());
    if (opens) FUZZ_CHECK(!forbidden(to, protocol, port));
  }
  if (v.kind == EgressVerdict::Kind::Refuse && v.tcpSyn) {
    const Bytes reset = tcpResetFor(frame);
    FUZZ_CHECK(reset.size() == 54);
    FUZZ_CHECK(std::equal(frame.begin() + 6, frame.begin() + 12, reset.begin()));
    FUZZ_CHECK(checksumHolds(reset.data() + 14, 20));
    std::uint32_t pseudo = 6 + 20;
    for (std::size_t i = 26; i < 34; i += 2) pseudo += read16(reset, i);
    FUZZ_CHECK(checksumHolds(reset.data() + 34, 20, pseudo));
    FUZZ_CHECK(reset[34 + 13] == 0x14);
  }
}

void checkRule(const std::string& text) {
  const auto parsed = parseNatRule(text, true);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    FUZZ_CHECK(error->starts_with("--nat-allow "));
    return;
  }
  const NatRule& rule = std::get<NatRule>(parsed);
  FUZZ_CHECK((rule.network & rule.mask) == rule.network);
  FUZZ_CHECK(rule.mask == 0 || (~rule.mask & (~rule.mask + 1)) == 0);  // a prefix
  for (const PortRange& range : rule.ports) FUZZ_CHECK(range.low >= 1 && range.low <= range.high);
  // Its own text parses to the same rule.
  const NatRule again = std::get<NatRule>(parseNatRule(rule.text, true));
  FUZZ_CHECK(again.network == rule.network && again.mask == rule.mask && again.ports == rule.ports);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks what the rest is: a frame, or a rule's text.
  if (data[0] & 1) {
    checkRule(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    checkFrame(Bytes(data + 1, data + size));
  }
  return 0;
}
