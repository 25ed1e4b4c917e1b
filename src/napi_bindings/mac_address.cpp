/*
 * Turns a URL, a time and a process id into a six-byte address. The three are XORed into one
 * 64-bit seed, and four bytes of it follow a fixed 52:54. Equal inputs give equal addresses.
 */
#include "napi_bindings/mac_address.h"

namespace tolvane::napi {

std::uint64_t urlHash(std::string_view url) {
  std::uint64_t hash = 0;
  // The cast stops bytes from 0x80 up being sign-extended where char is signed. "ab" gives 97 * 31
  // + 98 = 3105.
  for (char c : url) hash = hash * 31 + static_cast<unsigned char>(c);
  return hash;
}

std::uint64_t clockValue(std::chrono::system_clock::time_point now) {
  auto sinceEpoch = now.time_since_epoch();
  // Tested before the conversion to unsigned, which would turn a negative time into a huge one.
  if (sinceEpoch.count() < 0) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1'000'000'000u + static_cast<std::uint64_t>(nanos.count());
}

std::uint64_t macSeed(std::uint64_t hash, std::uint64_t clock, std::uint32_t processId) {
  // The shift puts the id's low 16 bits where macFromSeed reads its third and fourth bytes: id
  // 0x1234 flips them by 0x12 and 0x34.
  return hash ^ clock ^ (static_cast<std::uint64_t>(processId) << 32);
}

MacAddress macFromSeed(std::uint64_t seed) {
  return {0x52,
          0x54,
          static_cast<std::uint8_t>(seed >> 40),
          static_cast<std::uint8_t>(seed >> 32),
          static_cast<std::uint8_t>(seed >> 16),
          static_cast<std::uint8_t>(seed)};
}

MacAddress deriveMac(std::string_view url, std::chrono::system_clock::time_point now, std::uint32_t processId) {
  return macFromSeed(macSeed(urlHash(url), clockValue(now), processId));
}

}  // namespace tolvane::napi
