// The relay's DHCP responder: any frame either is a client's DHCP message
// or is refused, never read past its end; every answer is a well-formed
// reply (checksums right, from the server port to the client port, the
// message type the request calls for) that is itself never taken for a
// request. The server's own port sorts every frame without reading past
// it, and its ARP replies are well-formed answers to the request; the
// address the source guard reads from a frame is the ARP sender's.
#include <cstring>

#include "fuzz_check.h"
#include "relay/address_guard.h"
#include "relay/arp_packet.h"
#include "relay/dhcp_responder.h"
#include "relay/dhcp_server_port.h"

using namespace tolvane;
using namespace tolvane::relay;

namespace {

std::uint16_t read16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

bool checksumHolds(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy of exactly `size` bytes, so reading past it is caught.
  const Bytes frame(data, data + size);
  const DhcpSettings defaults;
  FUZZ_CHECK(dhcpServerDestination(frame).has_value() == isDhcpServerTraffic(frame));
  const auto arp = parseArp(frame);
  switch (serverTraffic(frame, defaults)) {
    case ServerTraffic::ArpRequest: {
      FUZZ_CHECK(arp && arp->operation == ArpPacket::Operation::Request);
      FUZZ_CHECK(arp->targetAddress == defaults.serverAddress);
      const Bytes reply = arpReply(*arp, defaults.serverMac);
      const auto answer = parseArp(reply);
      FUZZ_CHECK(reply.size() == 60 && answer && answer->operation == ArpPacket::Operation::Reply);
      FUZZ_CHECK(answer->senderMac == defaults.serverMac && answer->senderAddress == defaults.serverAddress);
      FUZZ_CHECK(answer->targetMac == arp->senderMac && answer->targetAddress == arp->senderAddress);
      FUZZ_CHECK(std::memcmp(reply.data(), arp->senderMac.data(), 6) == 0);
      break;
    }
    case ServerTraffic::Dhcp: FUZZ_CHECK(isDhcpServerTraffic(frame)); break;
    case ServerTraffic::Absorbed:
      FUZZ_CHECK(std::memcmp(frame.data(), defaults.serverMac.data(), 6) == 0);
      break;
    case ServerTraffic::None: break;
  }
  if (arp) FUZZ_CHECK((arp->senderMac[0] & 1) == 0 && arp->senderMac != MacAddress{});
  // The address the source guard takes the frame to come from is the ARP sender's.
  const auto claimed = claimedAddress(frame);
  if (claimed) FUZZ_CHECK(*claimed != Ipv4Address{});
  if (arp && arp->senderAddress != Ipv4Address{}) FUZZ_CHECK(claimed == arp->senderAddress);

  const auto request = parseDhcpRequest(frame);
  if (!request) return 0;
  FUZZ_CHECK(isDhcpServerTraffic(frame));
  FUZZ_CHECK(request->type == DhcpMessageType::Discover || request->type == DhcpMessageType::Request ||
             request->type == DhcpMessageType::Decline || request->type == DhcpMessageType::Release ||
             request->type == DhcpMessageType::Inform);

  DhcpSettings settings;
  settings.router = Ipv4Address{10, 0, 0, 1};
  settings.dns = {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}, {10, 0, 0, 4}, {10, 0, 0, 5}};
  settings.interfaceMtu = 1400;
  const Ipv4Address assigned{10, 0, 0, 9};
  const auto answer = answerDhcp(*request, assigned, settings);
  if (!answer) {
    FUZZ_CHECK(request->type != DhcpMessageType::Discover && request->type != DhcpMessageType::Inform);
    return 0;
  }
  const Bytes& reply = *answer;
  FUZZ_CHECK(reply.size() >= 14 + 20 + 8 + 300);
  FUZZ_CHECK(read16(reply, 12) == 0x0800);
  FUZZ_CHECK(read16(reply, 16) == reply.size() - 14);
  FUZZ_CHECK(checksumHolds(reply.data() + 14, 20));
  const std::size_t udpLength = read16(reply, 38);
  FUZZ_CHECK(udpLength == reply.size() - 34);
  std::uint32_t pseudo = 17 + static_cast<std::uint32_t>(udpLength);
  for (std::size_t i = 26; i < 34; i += 2) pseudo += read16(reply, i);
  FUZZ_CHECK(checksumHolds(reply.data() + 34, udpLength, pseudo));
  FUZZ_CHECK(read16(reply, 34) == 67 && read16(reply, 36) == 68);
  FUZZ_CHECK(reply[42] == 2);                                   // BOOTREPLY
  FUZZ_CHECK(std::memcmp(reply.data() + 42 + 28, request->clientMac.data(), 6) == 0);
  const std::uint8_t type = reply[42 + 240 + 2];  // the first option is the message type
  FUZZ_CHECK(reply[42 + 240] == 53 && reply[42 + 241] == 1);
  if (request->type == DhcpMessageType::Discover) {
    FUZZ_CHECK(type == 2);
    FUZZ_CHECK(std::memcmp(reply.data() + 42 + 16, assigned.data(), 4) == 0);
  } else {
    FUZZ_CHECK(type == 5 || type == 6);
  }
  FUZZ_CHECK(!parseDhcpRequest(reply));
  return 0;
}
