#pragma once
// The client's locally administered MAC address, derived once at
// construction from the relay URL, the wall clock and the process id.
// Kept free of Node-API so it can be tested on its own.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/addresses.h"

namespace tolvane::napi {

// Polynomial hash (x31) over the URL's bytes, modulo 2^64.
std::uint64_t urlHash(std::string_view url);

// Nanoseconds since the Unix epoch modulo 2^64; 0 for a clock set before it.
std::uint64_t clockValue(std::chrono::system_clock::time_point now);

std::uint64_t macSeed(std::uint64_t urlHash, std::uint64_t clockValue, std::uint32_t processId);

// 52:54 followed by seed bits 40-47, 32-39, 16-23 and 0-7.
MacAddress macFromSeed(std::uint64_t seed);

MacAddress deriveMac(std::string_view url, std::chrono::system_clock::time_point now, std::uint32_t processId);

}  // namespace tolvane::napi
