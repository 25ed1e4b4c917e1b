#pragma once
// QUIC variable-length integers: the top two bits of the first byte give the
// length (1, 2, 4 or 8 bytes), the rest is the value, big-endian.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace tolvane::transport::h3 {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

constexpr std::size_t varintLength(std::uint64_t value) {
  if (value < 64) return 1;
  if (value < 16384) return 2;
  if (value < (std::uint64_t{1} << 30)) return 4;
  return 8;
}

// Length of the varint whose first byte is `first`.
constexpr std::size_t varintLengthFromFirstByte(std::uint8_t first) { return std::size_t{1} << (first >> 6); }

// Writes `value` (at most kMaxVarint) at `out`; returns the bytes written.
inline std::size_t writeVarint(std::uint8_t* out, std::uint64_t value) {
  const std::size_t length = varintLength(value);
  const std::uint8_t prefix = static_cast<std::uint8_t>((length == 1 ? 0 : length == 2 ? 1 : length == 4 ? 2 : 3) << 6);
  for (std::size_t i = 0; i < length; ++i) {
    out[length - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  out[0] = static_cast<std::uint8_t>(out[0] | prefix);
  return length;
}

inline void appendVarint(Bytes& out, std::uint64_t value) {
  const std::size_t at = out.size();
  out.resize(at + varintLength(value));
  writeVarint(out.data() + at, value);
}

struct DecodedVarint {
  std::uint64_t value;
  std::size_t length;
};

// Decodes the varint at the start of `in`; nullopt when `in` is too short.
inline std::optional<DecodedVarint> readVarint(ByteView in) {
  if (in.empty()) return std::nullopt;
  const std::size_t length = varintLengthFromFirstByte(in[0]);
  if (in.size() < length) return std::nullopt;
  std::uint64_t value = in[0] & 0x3f;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | in[i];
  return DecodedVarint{value, length};
}

}  // namespace tolvane::transport::h3
