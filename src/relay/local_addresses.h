#pragma once
// The host's own IPv4 addresses, on any interface of the relay's network
// namespace. Linux answers ARP on every interface for each of them, so the
// host behind a TAP port speaks for these on the segment.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/addresses.h"

namespace tolvane::relay {

// False also when the addresses cannot be read.
bool hostHoldsIpv4Address(const Ipv4Address& address);

// Why the host's addresses cannot be read (getifaddrs, over netlink), or
// nothing when they can.
std::optional<std::string> hostAddressesUnreadable();

// The same question asked for many packets a second: the addresses are
// read again once they are a second old, so an address the host gains
// is refused within a second, without reading them for every packet.
class HostAddressCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit HostAddressCache(Clock clock = {});
  bool holds(const Ipv4Address& address);

 private:
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> readAt_;
  std::vector<Ipv4Address> addresses_;
};

}  // namespace tolvane::relay
