#include "relay/local_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvane::relay {

namespace {

constexpr std::chrono::seconds kHostAddressesFresh{1};

// Nothing when they cannot be read.
std::optional<std::vector<Ipv4Address>> hostIpv4Addresses() {
  std::vector<Ipv4Address> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    Ipv4Address address;
    std::memcpy(address.data(), &ipv4->sin_addr.s_addr, address.size());
    addresses.push_back(address);
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace

HostAddressCache::HostAddressCache(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool HostAddressCache::holds(const Ipv4Address& address) {
  const auto now = clock_();
  if (!readAt_ || now - *readAt_ >= kHostAddressesFresh) {
    // A read that fails keeps the last list: an address the host had is
    // still refused.
    if (auto read = hostIpv4Addresses()) addresses_ = std::move(*read);
    readAt_ = now;
  }
  return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

std::optional<std::string> hostAddressesUnreadable() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::string(std::strerror(errno));
  ::freeifaddrs(list);
  return std::nullopt;
}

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
