#pragma once
// QPACK header blocks through nghttp3's encoder and decoder, without the
// dynamic table (both sides announce a capacity of 0): static table and
// literals only, so no encoder or decoder stream traffic is ever needed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"

namespace tolvane::transport::h3 {

struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};
using HeaderList = std::vector<HeaderField>;

// The value of the first field named `name`, if any.
std::optional<std::string_view> findHeader(const HeaderList& headers, std::string_view name);

// Encodes a header block (prefix + field lines) for a HEADERS frame payload.
Bytes encodeHeaderBlock(const HeaderList& headers);

struct HeaderDecodeError {
  std::uint64_t code;  // QPACK_DECOMPRESSION_FAILED or H3_EXCESSIVE_LOAD
  std::string detail;
};

// Decodes one whole header block. The field section size (names + values +
// 32 per field) is bounded by `maxFieldSectionSize`.
std::variant<HeaderList, HeaderDecodeError> decodeHeaderBlock(ByteView block, std::size_t maxFieldSectionSize);

}  // namespace tolvane::transport::h3
