/*
 * Walks the interface list of getifaddrs until an IPv4 entry equals the given address.
 */
#include "relay/local_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace tolvane::relay {

bool hostHoldsIpv4Address(const Ipv4Address& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool held = false;
  for (const ifaddrs* entry = list; entry && !held; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // s_addr is in network byte order, as are the bytes of Ipv4Address, so no conversion is
    // needed.
    held = std::memcmp(&ipv4->sin_addr.s_addr, address.data(), address.size()) == 0;
  }
  ::freeifaddrs(list);
  return held;
}

}  // namespace tolvane::relay
