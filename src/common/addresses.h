#pragma once
// A client's link-layer and IPv4 addresses, as bytes in wire order.
#include <array>
#include <cstdint>

namespace tolvane {

using MacAddress = std::array<std::uint8_t, 6>;
using Ipv4Address = std::array<std::uint8_t, 4>;

}  // namespace tolvane
