#pragma once
// DHCP client messages as a guest's DHCP client sends them, for tests.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/addresses.h"
#include "common/bytes.h"
#include "relay/dhcp_responder.h"

namespace tolvane::relay::testing {

inline constexpr MacAddress kGuest{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline constexpr MacAddress kServerMac = DhcpSettings{}.serverMac;
inline constexpr Ipv4Address kServerIp = DhcpSettings{}.serverAddress;

struct ArpSpec {
  std::uint16_t operation = 1;  // request
  MacAddress senderMac = kGuest;
  Ipv4Address senderIp{};
  Ipv4Address targetIp = kServerIp;
  MacAddress ethernetDestination{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
};

// An ARP packet for IPv4 over Ethernet, from the sender's MAC.
inline Bytes arpFrame(const ArpSpec& spec) {
  Bytes frame(spec.ethernetDestination.begin(), spec.ethernetDestination.end());
  frame.insert(frame.end(), spec.senderMac.begin(), spec.senderMac.end());
  frame.insert(frame.end(), {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, static_cast<std::uint8_t>(spec.operation)});
  frame.insert(frame.end(), spec.senderMac.begin(), spec.senderMac.end());
  frame.insert(frame.end(), spec.senderIp.begin(), spec.senderIp.end());
  frame.insert(frame.end(), 6, 0);
  frame.insert(frame.end(), spec.targetIp.begin(), spec.targetIp.end());
  return frame;
}

inline std::uint16_t checksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

struct RequestSpec {
  std::uint8_t type = 1;
  std::uint16_t flags = 0;
  Ipv4Address ciaddr{};
  std::optional<Ipv4Address> requested{};
  std::optional<Ipv4Address> serverId{};
  // Where it goes: broadcast from 0.0.0.0 unless set, as from a client
  // without an address; a renewing client sends from its own address to
  // the server's, at the MAC it learned for it.
  MacAddress ethernetDestination{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Ipv4Address ipSource{};
  Ipv4Address ipDestination{255, 255, 255, 255};
};

// A client's message as a guest's DHCP client sends it: Ethernet, IPv4
// (from 0.0.0.0 to broadcast by default), UDP 68 to 67, BOOTREQUEST with
// options.
inline Bytes requestFrame(const RequestSpec& spec, const MacAddress& guest = kGuest) {
  Bytes bootp(236, 0);
  bootp[0] = 1;
  bootp[1] = 1;
  bootp[2] = 6;
  bootp[4] = 0xde, bootp[5] = 0xad, bootp[6] = 0xbe, bootp[7] = 0xef;
  bootp[10] = static_cast<std::uint8_t>(spec.flags >> 8);
  bootp[11] = static_cast<std::uint8_t>(spec.flags);
  std::copy(spec.ciaddr.begin(), spec.ciaddr.end(), bootp.begin() + 12);
  std::copy(guest.begin(), guest.end(), bootp.begin() + 28);
  bootp.insert(bootp.end(), {99, 130, 83, 99, 53, 1, spec.type});
  if (spec.requested) {
    bootp.insert(bootp.end(), {50, 4});
    bootp.insert(bootp.end(), spec.requested->begin(), spec.requested->end());
  }
  if (spec.serverId) {
    bootp.insert(bootp.end(), {54, 4});
    bootp.insert(bootp.end(), spec.serverId->begin(), spec.serverId->end());
  }
  bootp.insert(bootp.end(), {55, 3, 1, 3, 6, 255});

  Bytes frame(spec.ethernetDestination.begin(), spec.ethernetDestination.end());
  frame.insert(frame.end(), guest.begin(), guest.end());
  frame.insert(frame.end(), {0x08, 0x00});
  const auto udpLength = static_cast<std::uint16_t>(8 + bootp.size());
  const auto totalLength = static_cast<std::uint16_t>(20 + udpLength);
  Bytes ip = {0x45, 0, static_cast<std::uint8_t>(totalLength >> 8), static_cast<std::uint8_t>(totalLength), 0, 0, 0, 0,
              64,   17, 0, 0};
  ip.insert(ip.end(), spec.ipSource.begin(), spec.ipSource.end());
  ip.insert(ip.end(), spec.ipDestination.begin(), spec.ipDestination.end());
  const auto sum = checksum(ip.data(), ip.size());
  ip[10] = static_cast<std::uint8_t>(sum >> 8);
  ip[11] = static_cast<std::uint8_t>(sum);
  frame.insert(frame.end(), ip.begin(), ip.end());
  frame.insert(frame.end(), {0, 68, 0, 67, static_cast<std::uint8_t>(udpLength >> 8), static_cast<std::uint8_t>(udpLength), 0, 0});
  frame.insert(frame.end(), bootp.begin(), bootp.end());
  return frame;
}

// A renewing client's REQUEST (RFC 2131 4.4.5): from its leased address,
// which is also in ciaddr, to `ip` at `mac`, as it sends at T1.
inline Bytes renewalFrame(const Ipv4Address& leased, const MacAddress& mac, const Ipv4Address& ip,
                          const MacAddress& guest = kGuest) {
  RequestSpec spec{3, 0, leased};
  spec.ethernetDestination = mac;
  spec.ipSource = leased;
  spec.ipDestination = ip;
  return requestFrame(spec, guest);
}

}  // namespace tolvane::relay::testing
