#pragma once
// The relay's own DHCP server: a guest behind a session asks for an
// address (DISCOVER, REQUEST) and is given the one the relay assigned to
// that session, with the segment's netmask, gateway and name servers, so
// that an operating system in an emulator configures itself.
//
// Pure functions over whole Ethernet frames: the relay decides which
// session's address applies and where the answer goes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/addresses.h"
#include "common/bytes.h"

namespace tolvane::relay {

struct DhcpSettings {
  MacAddress serverMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};  // the relay's own port on the segment
  Ipv4Address serverAddress{10, 0, 0, 1};                    // server identifier and source address
  Ipv4Address subnetMask{255, 255, 255, 0};
  std::optional<Ipv4Address> router;
  std::vector<Ipv4Address> dns;  // at most kMaxDnsServers are sent
  std::chrono::seconds leaseTime{3600};
  std::optional<std::uint16_t> interfaceMtu;  // option 26, e.g. a size whose frames need no chunking

  static constexpr std::size_t kMaxDnsServers = 4;
};

enum class DhcpMessageType : std::uint8_t {
  Discover = 1,
  Offer = 2,
  Request = 3,
  Decline = 4,
  Ack = 5,
  Nak = 6,
  Release = 7,
  Inform = 8,
};

// A client's message, as far as the answer depends on it.
struct DhcpRequest {
  MacAddress sourceMac{};  // of the Ethernet frame
  MacAddress clientMac{};  // chaddr
  std::uint32_t transactionId = 0;
  std::uint16_t flags = 0;  // the broadcast bit is 0x8000
  Ipv4Address clientAddress{};  // ciaddr
  DhcpMessageType type = DhcpMessageType::Discover;
  std::optional<Ipv4Address> requestedAddress;  // option 50
  std::optional<Ipv4Address> serverIdentifier;  // option 54
};

// A DHCP client message (IPv4, UDP 68 to 67, BOOTREQUEST over Ethernet, with
// a message type), or nullopt for every other frame, malformed ones included.
std::optional<DhcpRequest> parseDhcpRequest(ByteView frame);

// Whether the frame is UDP from port 68 to port 67 over IPv4: traffic for a
// DHCP server, well formed or not.
bool isDhcpServerTraffic(ByteView frame);

// The IPv4 destination of such traffic (broadcast, or a server's address
// for a client renewing by unicast), or nullopt for every other frame.
std::optional<Ipv4Address> dhcpServerDestination(ByteView frame);

// The Ethernet frame that answers `request` for a session assigned
// `assigned`: OFFER for DISCOVER; ACK for a REQUEST of `assigned`; NAK for a
// REQUEST of another address; nothing for a REQUEST meant for another
// server, nor for RELEASE and DECLINE; an ACK without an address for
// INFORM.
std::optional<Bytes> answerDhcp(const DhcpRequest& request, const Ipv4Address& assigned,
                                const DhcpSettings& settings);

}  // namespace tolvane::relay
