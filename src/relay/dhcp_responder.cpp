/*
 * Recognises DHCP client messages in raw Ethernet frames and builds complete reply frames.
 * dhcpServerPayload is the gate for incoming frames: it checks the Ethernet, IPv4 and UDP headers
 * and locates the payload, from which parseDhcpRequest fills a DhcpRequest. answerDhcp then
 * chooses the kind of reply by comparing the request with the address the caller has assigned, and
 * buildReply writes it. No leases are recorded here; the answer depends on the arguments alone.
 */
#include "relay/dhcp_responder.h"

#include <algorithm>
#include <cstring>

namespace tolvane::relay {
namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kBootpFixed = 236;  // op .. file
constexpr std::size_t kChaddrOffset = 28;
constexpr std::size_t kMinBootpMessage = 300;  // some clients refuse shorter replies
constexpr std::uint16_t kServerPort = 67;
constexpr std::uint16_t kClientPort = 68;
constexpr std::uint8_t kMagicCookie[4] = {99, 130, 83, 99};

enum Option : std::uint8_t {
  kPad = 0,
  kSubnetMask = 1,
  kRouter = 3,
  kDnsServers = 6,
  kInterfaceMtu = 26,
  kRequestedAddress = 50,
  kLeaseTime = 51,
  kMessageType = 53,
  kServerIdentifier = 54,
  kRenewalTime = 58,
  kRebindingTime = 59,
  kEnd = 255,
};

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t read32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
Ipv4Address readIpv4(const std::uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
void putBytes(Bytes& out, const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); }
void put(Bytes& out, const Ipv4Address& ip) { putBytes(out, ip.data(), ip.size()); }
void set16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

// The Internet checksum (RFC 1071) of `data`, continuing from `sum`.
std::uint32_t sumWords(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += read16(data + i);
  // An odd last byte is the high half of a word whose low half is zero. A sum can therefore be
  // continued over a second block only if the first had an even length.
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
  return sum;
}
// Adds the carries back in until 16 bits remain, then inverts. One round may not do: 0x1ffff folds
// to 0x10000 and then to 1.
std::uint16_t foldChecksum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Where the UDP payload of an IPv4 datagram from port 68 to 67 lies in
// `frame`, or nullopt.
struct UdpPayload {
  std::size_t offset = 0;
  std::size_t size = 0;
  Ipv4Address destination{};
};
std::optional<UdpPayload> dhcpServerPayload(ByteView frame) {
  // Covers the shortest headers, so the fixed IPv4 offsets below can be read; a header with
  // options is checked once its length is known.
  if (frame.size() < kEthernetHeader + kIpv4MinHeader + kUdpHeader) return std::nullopt;
  if (read16(frame.data() + 12) != 0x0800) return std::nullopt;
  const std::uint8_t* ip = frame.data() + kEthernetHeader;
  const std::size_t available = frame.size() - kEthernetHeader;
  if ((ip[0] >> 4) != 4) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t headerLength = std::size_t{ip[0] & 0x0fu} * 4;
  // The datagram's own length is used, not the frame's, because a short frame carries Ethernet
  // padding after it. Bounding it by `available` keeps the UDP reads below inside the frame.
  const std::size_t totalLength = read16(ip + 2);
  if (headerLength < kIpv4MinHeader || totalLength < headerLength + kUdpHeader || totalLength > available)
    return std::nullopt;
  // The mask takes in the more-fragments bit and the offset but leaves out don't-fragment, so
  // 0x4000 passes.
  if ((read16(ip + 6) & 0x3fff) != 0) return std::nullopt;  // a fragment
  if (ip[9] != 17) return std::nullopt;
  // Summed together with its stored checksum, an intact header folds to 0.
  if (foldChecksum(sumWords(ip, headerLength)) != 0) return std::nullopt;
  const std::uint8_t* udp = ip + headerLength;
  if (read16(udp) != kClientPort || read16(udp + 2) != kServerPort) return std::nullopt;
  const std::size_t udpLength = read16(udp + 4);
  // The UDP length may be smaller than the room IPv4 leaves; the bytes beyond it are not part of
  // the payload.
  if (udpLength < kUdpHeader || udpLength > totalLength - headerLength) return std::nullopt;
  return UdpPayload{kEthernetHeader + headerLength + kUdpHeader, udpLength - kUdpHeader, readIpv4(ip + 16)};
}

// Writes code, length and data. The length is a single byte, so `size` must not exceed 255.
void putOption(Bytes& out, Option code, const std::uint8_t* data, std::size_t size) {
  out.push_back(code);
  out.push_back(static_cast<std::uint8_t>(size));
  putBytes(out, data, size);
}
void putOption32(Bytes& out, Option code, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  putOption(out, code, bytes, 4);
}

constexpr Ipv4Address kBroadcastIp{255, 255, 255, 255};
constexpr MacAddress kBroadcastMac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr Ipv4Address kNoAddress{};

// Builds the whole frame for an Offer, Ack or Nak. Callers pass kNoAddress as `yiaddr` for a Nak
// and for the Ack to an Inform, and the choice of options depends on it.
Bytes buildReply(const DhcpRequest& request, DhcpMessageType type, const Ipv4Address& yiaddr,
                 const DhcpSettings& settings) {
  // BOOTP message first; the UDP, IPv4 and Ethernet headers go in front.
  Bytes bootp;
  bootp.reserve(kMinBootpMessage + 64);
  bootp.push_back(2);  // BOOTREPLY
  bootp.push_back(1);  // Ethernet
  bootp.push_back(6);
  bootp.push_back(0);
  put32(bootp, request.transactionId);
  put16(bootp, 0);  // secs
  // Echoes the broadcast bit and clears the others.
  put16(bootp, request.flags & 0x8000);
  put(bootp, type == DhcpMessageType::Nak ? kNoAddress : request.clientAddress);
  put(bootp, yiaddr);
  put(bootp, kNoAddress);  // siaddr: no boot server
  put(bootp, kNoAddress);  // giaddr
  putBytes(bootp, request.clientMac.data(), request.clientMac.size());
  // 34 bytes are written by now; the zeros bring the message to 236, where the cookie has to
  // start.
  bootp.resize(kBootpFixed, 0);  // rest of chaddr, sname, file
  putBytes(bootp, kMagicCookie, sizeof kMagicCookie);

  const auto typeByte = static_cast<std::uint8_t>(type);
  putOption(bootp, kMessageType, &typeByte, 1);
  putOption(bootp, kServerIdentifier, settings.serverAddress.data(), 4);
  if (type != DhcpMessageType::Nak) {
    // An Ack without an address answers an Inform. That client did not get its address by lease,
    // so it is told no times.
    if (type != DhcpMessageType::Ack || yiaddr != kNoAddress) {
      // Holds the lease between 60 seconds and 0x7fffffff, so a negative or huge setting cannot
      // wrap in the cast.
      const auto lease = static_cast<std::uint32_t>(std::clamp<std::int64_t>(settings.leaseTime.count(), 60, 0x7fffffff));
      putOption32(bootp, kLeaseTime, lease);
      putOption32(bootp, kRenewalTime, lease / 2);
      // Dividing first keeps the product within 32 bits. A lease of 3600 gives 3600 / 8 * 7 =
      // 3150, with renewal at 1800.
      putOption32(bootp, kRebindingTime, lease / 8 * 7);
    }
    putOption(bootp, kSubnetMask, settings.subnetMask.data(), 4);
    if (settings.router) putOption(bootp, kRouter, settings.router->data(), 4);
    if (!settings.dns.empty()) {
      Bytes servers;
      for (std::size_t i = 0; i < settings.dns.size() && i < DhcpSettings::kMaxDnsServers; ++i)
        put(servers, settings.dns[i]);
      putOption(bootp, kDnsServers, servers.data(), servers.size());
    }
    if (settings.interfaceMtu) {
      const std::uint8_t mtu[2] = {static_cast<std::uint8_t>(*settings.interfaceMtu >> 8),
                                   static_cast<std::uint8_t>(*settings.interfaceMtu)};
      putOption(bootp, kInterfaceMtu, mtu, 2);
    }
  }
  bootp.push_back(kEnd);
  if (bootp.size() < kMinBootpMessage) bootp.resize(kMinBootpMessage, kPad);

  // RFC 2131 4.1: a NAK is broadcast; a client with an address hears at
  // it; one without, at the offered address unless it asked for broadcast.
  Ipv4Address destination = yiaddr;
  // The broadcast bit counts only for a client without an address; one that fills in ciaddr gets
  // unicast even with the bit set, unless the reply is a Nak.
  if (type == DhcpMessageType::Nak || (request.clientAddress == kNoAddress && (request.flags & 0x8000)))
    destination = kBroadcastIp;
  else if (request.clientAddress != kNoAddress)
    destination = request.clientAddress;
  // Unicast goes straight to the hardware address in the message, since a client still without an
  // address cannot answer ARP for it.
  const MacAddress& destinationMac = destination == kBroadcastIp ? kBroadcastMac : request.clientMac;

  Bytes frame;
  frame.reserve(kEthernetHeader + kIpv4MinHeader + kUdpHeader + bootp.size());
  putBytes(frame, destinationMac.data(), 6);
  putBytes(frame, settings.serverMac.data(), 6);
  put16(frame, 0x0800);
  const std::size_t ip = frame.size();
  const auto totalLength = static_cast<std::uint16_t>(kIpv4MinHeader + kUdpHeader + bootp.size());
  frame.push_back(0x45);
  frame.push_back(0);
  put16(frame, totalLength);
  put16(frame, 0);  // identification
  put16(frame, 0x4000);  // don't fragment
  frame.push_back(64);  // TTL
  frame.push_back(17);  // UDP
  put16(frame, 0);      // checksum, below
  put(frame, settings.serverAddress);
  put(frame, destination);
  // Computed once both addresses are in place and while the checksum field is still zero, as the
  // sum covers the whole header.
  set16(frame, ip + 10, foldChecksum(sumWords(frame.data() + ip, kIpv4MinHeader)));

  const std::size_t udp = frame.size();
  const auto udpLength = static_cast<std::uint16_t>(kUdpHeader + bootp.size());
  put16(frame, kServerPort);
  put16(frame, kClientPort);
  put16(frame, udpLength);
  put16(frame, 0);
  putBytes(frame, bootp.data(), bootp.size());
  // The addresses are summed where they lie in the IPv4 header, at offset 12. The protocol number
  // and UDP length, the other parts of the pseudo header, are added by hand.
  std::uint32_t sum = sumWords(frame.data() + ip + 12, 8);  // pseudo header: the two addresses
  sum += 17 + udpLength;
  std::uint16_t checksum = foldChecksum(sumWords(frame.data() + udp, udpLength, sum));
  // In UDP over IPv4 a zero field means that no checksum was computed, so a result of 0 is sent as
  // 0xffff, its equal in one's complement.
  set16(frame, udp + 6, checksum == 0 ? 0xffff : checksum);
  return frame;
}

}  // namespace

// Wider than parseDhcpRequest: a frame with the right headers and ports counts even when its DHCP
// content does not parse.
bool isDhcpServerTraffic(ByteView frame) { return dhcpServerPayload(frame).has_value(); }

std::optional<Ipv4Address> dhcpServerDestination(ByteView frame) {
  const auto payload = dhcpServerPayload(frame);
  if (!payload) return std::nullopt;
  return payload->destination;
}

std::optional<DhcpRequest> parseDhcpRequest(ByteView frame) {
  const auto payload = dhcpServerPayload(frame);
  // At least 236 + 4 = 240 bytes, so the fixed fields and the cookie can be read without further
  // checks.
  if (!payload || payload->size < kBootpFixed + sizeof kMagicCookie) return std::nullopt;
  const std::uint8_t* m = frame.data() + payload->offset;
  if (m[0] != 1 || m[1] != 1 || m[2] != 6) return std::nullopt;  // BOOTREQUEST over Ethernet
  if (std::memcmp(m + kBootpFixed, kMagicCookie, sizeof kMagicCookie) != 0) return std::nullopt;

  DhcpRequest request;
  // The Ethernet source and the hardware address inside the message are kept apart, as they may
  // differ; comparing them is left to the caller.
  std::memcpy(request.sourceMac.data(), frame.data() + 6, 6);
  std::memcpy(request.clientMac.data(), m + kChaddrOffset, 6);
  request.transactionId = read32(m + 4);
  request.flags = read16(m + 10);
  request.clientAddress = readIpv4(m + 12);

  std::optional<std::uint8_t> type;
  const std::uint8_t* p = m + kBootpFixed + sizeof kMagicCookie;
  const std::uint8_t* end = m + payload->size;
  while (p < end) {
    const std::uint8_t code = *p++;
    // Pad and end are single bytes without a length, so they are dealt with before one is read.
    if (code == kPad) continue;
    if (code == kEnd) break;
    if (p >= end) return std::nullopt;
    const std::size_t length = *p++;
    // Compared with the bytes left, so `p` cannot pass `end`. An option cut short rejects the
    // whole request, while a missing end option is accepted.
    if (length > static_cast<std::size_t>(end - p)) return std::nullopt;
    // The first occurrence counts; a repeated option changes nothing.
    if (code == kMessageType && length == 1 && !type) type = p[0];
    if (code == kRequestedAddress && length == 4 && !request.requestedAddress) request.requestedAddress = readIpv4(p);
    if (code == kServerIdentifier && length == 4 && !request.serverIdentifier) request.serverIdentifier = readIpv4(p);
    // Also steps over unknown options and known ones of the wrong length, which count as absent.
    p += length;
  }
  // A message without a type is plain BOOTP and is refused. The range is checked before the cast
  // to the enum.
  if (!type || *type < 1 || *type > 8) return std::nullopt;
  request.type = static_cast<DhcpMessageType>(*type);
  switch (request.type) {
    case DhcpMessageType::Discover:
    case DhcpMessageType::Request:
    case DhcpMessageType::Decline:
    case DhcpMessageType::Release:
    case DhcpMessageType::Inform:
      return request;
    default:
      return std::nullopt;  // server messages
  }
}

std::optional<Bytes> answerDhcp(const DhcpRequest& request, const Ipv4Address& assigned,
                                const DhcpSettings& settings) {
  switch (request.type) {
    case DhcpMessageType::Discover:
      return buildReply(request, DhcpMessageType::Offer, assigned, settings);
    case DhcpMessageType::Request: {
      // The client has chosen another server, so silence is right; a Nak would disturb that
      // exchange.
      if (request.serverIdentifier && *request.serverIdentifier != settings.serverAddress) return std::nullopt;
      // Selecting or rebooting name the address in option 50; renewing
      // and rebinding clients hold it in ciaddr.
      const Ipv4Address wanted = request.requestedAddress.value_or(request.clientAddress);
      if (wanted == assigned) return buildReply(request, DhcpMessageType::Ack, assigned, settings);
      // Refusing makes the client start over with a Discover, which is then offered `assigned`.
      return buildReply(request, DhcpMessageType::Nak, kNoAddress, settings);
    }
    case DhcpMessageType::Inform:
      return buildReply(request, DhcpMessageType::Ack, kNoAddress, settings);
    // Decline and Release are parsed but get no reply; acting on them is up to the caller.
    default:
      return std::nullopt;
  }
}

}  // namespace tolvane::relay
