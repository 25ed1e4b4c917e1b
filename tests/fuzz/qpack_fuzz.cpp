// QPACK header blocks without a dynamic table: what decodes stays within the
// field section bound and survives a round trip through the encoder.
//
// Input: bytes 0..1 pick the bound, the rest is the block.
#include "fuzz_check.h"
#include "transport/h3/h3_codec.h"
#include "transport/h3/qpack.h"

using namespace tolvane;
using namespace tolvane::transport::h3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t bound = (data[0] | data[1] << 8) % 8192;
  const ByteView block(data + 2, size - 2);
  const auto decoded = decodeHeaderBlock(block, bound);
  if (const auto* bad = std::get_if<HeaderDecodeError>(&decoded)) {
    FUZZ_CHECK(bad->code == error::kQpackDecompressionFailed || bad->code == error::kExcessiveLoad);
    return 0;
  }
  const HeaderList& headers = std::get<HeaderList>(decoded);
  std::size_t section = 0;
  for (const auto& field : headers) section += field.name.size() + field.value.size() + 32;
  FUZZ_CHECK(section <= bound);
  // The bound holds exactly: one byte less refuses a non-empty list.
  if (section > 0) {
    const auto tighter = decodeHeaderBlock(block, section - 1);
    FUZZ_CHECK(std::holds_alternative<HeaderDecodeError>(tighter) &&
               std::get<HeaderDecodeError>(tighter).code == error::kExcessiveLoad);
  }
  const Bytes again = encodeHeaderBlock(headers);
  const auto redecoded = decodeHeaderBlock(again, section);
  FUZZ_CHECK(std::holds_alternative<HeaderList>(redecoded) && std::get<HeaderList>(redecoded) == headers);
  for (const auto& field : headers) {
    const auto found = findHeader(headers, field.name);
    FUZZ_CHECK(found.has_value());
  }
  return 0;
}
