/*
 * Reads and builds ARP packets at fixed byte offsets in Ethernet frames. parseArp copies the
 * fields out once the headers have been checked, and arpReply takes such a packet and swaps its
 * two sides to form the answer. Neither keeps state; which requests deserve a reply is for the
 * caller to decide.
 */
#include "relay/arp_packet.h"

#include <algorithm>

#include "relay/addresses.h"

namespace tolvane::relay {
namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kArpLength = 28;         // for IPv4 over Ethernet
constexpr std::size_t kMinEthernetFrame = 60;  // without the frame check sequence
constexpr std::uint16_t kArpEthertype = 0x0806;

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::optional<ArpPacket> parseArp(ByteView frame) {
  // The length is tested first so that the fixed offsets below stay inside the frame. 14 + 28 = 42
  // bytes are enough; padding after them is ignored.
  if (frame.size() < kEthernetHeader + kArpLength || read16(frame.data() + 12) != kArpEthertype) return std::nullopt;
  const std::uint8_t* arp = frame.data() + kEthernetHeader;
  // Hardware Ethernet (1), protocol IPv4, 6-byte and 4-byte addresses.
  if (read16(arp) != 1 || read16(arp + 2) != 0x0800 || arp[4] != 6 || arp[5] != 4) return std::nullopt;
  const std::uint16_t operation = read16(arp + 6);
  if (operation != 1 && operation != 2) return std::nullopt;
  ArpPacket packet;
  packet.operation = static_cast<ArpPacket::Operation>(operation);
  std::copy_n(arp + 8, 6, packet.senderMac.begin());
  std::copy_n(arp + 14, 4, packet.senderAddress.begin());
  std::copy_n(arp + 18, 6, packet.targetMac.begin());
  std::copy_n(arp + 24, 4, packet.targetAddress.begin());
  if (isGroupAddress(packet.senderMac.data()) || packet.senderMac == MacAddress{}) return std::nullopt;
  return packet;
}

Bytes arpReply(const ArpPacket& request, const MacAddress& mac) {
  Bytes frame;
  frame.reserve(kMinEthernetFrame);
  frame.insert(frame.end(), request.senderMac.begin(), request.senderMac.end());
  frame.insert(frame.end(), mac.begin(), mac.end());
  // Ethertype 0x0806, then Ethernet, IPv4, address lengths 6 and 4, and operation 2, a reply.
  frame.insert(frame.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02});
  frame.insert(frame.end(), mac.begin(), mac.end());
  // The address asked about goes into the sender field, which tells the requester that `mac` holds
  // it.
  frame.insert(frame.end(), request.targetAddress.begin(), request.targetAddress.end());
  frame.insert(frame.end(), request.senderMac.begin(), request.senderMac.end());
  frame.insert(frame.end(), request.senderAddress.begin(), request.senderAddress.end());
  frame.resize(kMinEthernetFrame, 0);
  return frame;
}

}  // namespace tolvane::relay
