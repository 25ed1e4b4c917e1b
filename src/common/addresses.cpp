/*
 * Formats address bytes in array order; fmt prints uint8_t as a number, so 10 becomes 0a in a MAC
 * and 10 in IPv4.
 */
#include "common/addresses.h"

#include <fmt/format.h>

namespace tolvane {

std::string formatMac(const MacAddress& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::string formatIpv4(const Ipv4Address& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

}  // namespace tolvane
