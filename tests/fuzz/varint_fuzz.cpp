// QUIC varints: whatever decodes re-encodes to the same value, in the
// shortest form, and the shortest form decodes back.
#include <cstring>

#include "fuzz_check.h"
#include "transport/h3/varint.h"

using namespace tolvane;
using namespace tolvane::transport::h3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const auto decoded = readVarint(in);
  if (size == 0) FUZZ_CHECK(!decoded);
  if (!decoded) {
    FUZZ_CHECK(size < varintLengthFromFirstByte(data[0]));
    return 0;
  }
  FUZZ_CHECK(decoded->length == varintLengthFromFirstByte(data[0]));
  FUZZ_CHECK(decoded->length <= size);
  FUZZ_CHECK(decoded->value <= kMaxVarint);
  Bytes encoded;
  appendVarint(encoded, decoded->value);
  FUZZ_CHECK(encoded.size() == varintLength(decoded->value));
  FUZZ_CHECK(encoded.size() <= decoded->length);  // the peer may have used a longer form
  const auto again = readVarint(encoded);
  FUZZ_CHECK(again && again->value == decoded->value && again->length == encoded.size());
  if (encoded.size() == decoded->length) FUZZ_CHECK(std::memcmp(encoded.data(), data, encoded.size()) == 0);
  // A longer encoding of the same value decodes to it as well (what a peer may send).
  for (std::size_t length = encoded.size(); length <= 8; length *= 2) {
    Bytes wide(length, 0);
    for (std::size_t i = 0; i < length; ++i) wide[length - 1 - i] = static_cast<std::uint8_t>(decoded->value >> (8 * i));
    wide[0] = static_cast<std::uint8_t>(wide[0] | (length == 1 ? 0 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0));
    const auto read = readVarint(wide);
    FUZZ_CHECK(read && read->value == decoded->value && read->length == length);
  }
  return 0;
}
