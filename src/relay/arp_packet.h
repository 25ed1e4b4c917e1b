#pragma once
// ARP for IPv4 over Ethernet (RFC 826), as far as the relay's DHCP server
// takes part in it: it answers who-has for its own address, and notices
// when another station says it holds that address.
//
// Pure functions over whole Ethernet frames.
#include <cstdint>
#include <optional>

#include "common/addresses.h"
#include "common/bytes.h"

namespace tolvane::relay {

struct ArpPacket {
  enum class Operation : std::uint8_t { Request = 1, Reply = 2 };
  Operation operation = Operation::Request;
  MacAddress senderMac{};
  Ipv4Address senderAddress{};  // 0.0.0.0 in a probe (RFC 5227): a station asking, not claiming
  MacAddress targetMac{};
  Ipv4Address targetAddress{};
};

// An ARP request or reply for IPv4 over Ethernet, or nullopt for every
// other frame: other protocols, short or malformed packets, and senders
// with a group or all-zero MAC (nobody could be answered there).
std::optional<ArpPacket> parseArp(ByteView frame);

// The reply to `request` saying its target address is at `mac`: unicast to
// the requester, from `mac`, padded to the 60-byte Ethernet minimum.
Bytes arpReply(const ArpPacket& request, const MacAddress& mac);

}  // namespace tolvane::relay
