#include "relay/dhcp_server_port.h"

#include <algorithm>

#include "relay/addresses.h"
#include "relay/arp_packet.h"

namespace tolvane::relay {

ServerTraffic serverTraffic(ByteView frame, const DhcpSettings& settings) {
  if (frame.size() < 14) return ServerTraffic::None;
  const bool broadcast = isGroupAddress(frame.data());
  const bool toServerMac = std::equal(settings.serverMac.begin(), settings.serverMac.end(), frame.data());
  if (broadcast || toServerMac) {
    if (auto arp = parseArp(frame);
        arp && arp->operation == ArpPacket::Operation::Request && arp->targetAddress == settings.serverAddress) {
      return ServerTraffic::ArpRequest;
    }
  }
  // A client without an address broadcasts; a renewing one sends to the
  // server identifier, at the MAC it learned for it.
  if (auto destination = dhcpServerDestination(frame)) {
    constexpr Ipv4Address kLimitedBroadcast{255, 255, 255, 255};
    if (broadcast || *destination == kLimitedBroadcast || *destination == settings.serverAddress)
      return ServerTraffic::Dhcp;
  }
  return toServerMac ? ServerTraffic::Absorbed : ServerTraffic::None;
}

}  // namespace tolvane::relay
