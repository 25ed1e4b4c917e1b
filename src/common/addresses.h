#pragma once
// A client's link-layer and IPv4 addresses, as bytes in wire order, and
// their text forms for logs and status.
#include <array>
#include <cstdint>
#include <string>

namespace tolvane {

using MacAddress = std::array<std::uint8_t, 6>;
using Ipv4Address = std::array<std::uint8_t, 4>;

// Six pairs of lowercase hex digits joined by ':' (17 characters).
std::string formatMac(const MacAddress& mac);

// Dotted quad, no padding.
std::string formatIpv4(const Ipv4Address& ip);

}  // namespace tolvane
