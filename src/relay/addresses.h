#pragma once
// Link-layer and IPv4 addresses as the relay handles them.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/addresses.h"

namespace tolvane::relay {

// The six bytes in one integer, for hashing and comparing.
constexpr std::uint64_t macKey(const MacAddress& mac) {
  std::uint64_t key = 0;
  for (auto byte : mac) key = (key << 8) | byte;
  return key;
}

// Group (broadcast or multicast) addresses have the low bit of the first byte set.
constexpr bool isGroupAddress(const std::uint8_t* mac) { return (mac[0] & 1) != 0; }

constexpr std::uint32_t toUint32(const Ipv4Address& ip) {
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
}

constexpr Ipv4Address fromUint32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Strict dotted quad: four decimal numbers 0-255, no signs, no spaces.
std::optional<Ipv4Address> parseIpv4(std::string_view text);

}  // namespace tolvane::relay
