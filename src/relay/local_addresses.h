#pragma once
// The host's own IPv4 addresses, on any interface of the relay's network
// namespace. Linux answers ARP on every interface for each of them, so the
// host behind a TAP port speaks for these on the segment.
#include "common/addresses.h"

namespace tolvane::relay {

// False also when the addresses cannot be read.
bool hostHoldsIpv4Address(const Ipv4Address& address);

}  // namespace tolvane::relay
