// CLOSE_WEBTRANSPORT_SESSION: a value that decodes carries valid UTF-8 of
// at most 1024 bytes and re-encodes to itself; any reason this side sends
// decodes to its longest valid prefix.
#include <cstring>
#include <string_view>

#include "common/log_text.h"
#include "common/utf8.h"
#include "fuzz_check.h"
#include "transport/h3/h3_codec.h"

using namespace tolvane;
using namespace tolvane::transport::h3;

namespace {

// The value inside a capsule this side wrote.
ByteView valueOf(const Bytes& capsuleBytes) {
  const auto type = readVarint(capsuleBytes);
  FUZZ_CHECK(type && type->value == capsule::kCloseWebTransportSession);
  const auto length = readVarint(ByteView(capsuleBytes).subspan(type->length));
  FUZZ_CHECK(length && type->length + length->length + length->value == capsuleBytes.size());
  return ByteView(capsuleBytes).subspan(type->length + length->length);
}

// What escapeForLog lets through can neither break a line nor reorder it.
void checkLogSafe(std::string_view shown) {
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    if (c == 0xc2 && i + 1 < shown.size()) FUZZ_CHECK(static_cast<unsigned char>(shown[i + 1]) >= 0xa0);
    if (c == 0xe2 && i + 2 < shown.size()) {
      const auto b1 = static_cast<unsigned char>(shown[i + 1]), b2 = static_cast<unsigned char>(shown[i + 2]);
      FUZZ_CHECK(!(b1 == 0x80 && (b2 == 0x8e || b2 == 0x8f || (b2 >= 0xa8 && b2 <= 0xae))));
      FUZZ_CHECK(!(b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9));
    }
    if (c == 0xd8 && i + 1 < shown.size()) FUZZ_CHECK(static_cast<unsigned char>(shown[i + 1]) != 0x9c);
  }
  FUZZ_CHECK(isValidUtf8(shown));
  FUZZ_CHECK(shown.size() <= 4 * kMaxLoggedTextBytes + 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView value(data, size);
  if (const auto close = decodeCloseCapsule(value)) {
    FUZZ_CHECK(size >= 4 && close->reason.size() == size - 4);
    FUZZ_CHECK(close->reason.size() <= capsule::kMaxCloseReason);
    FUZZ_CHECK(isValidUtf8(close->reason));
    const Bytes encoded = encodeCloseCapsule(close->code, close->reason);
    const ByteView again = valueOf(encoded);
    FUZZ_CHECK(again.size() == size && std::memcmp(again.data(), data, size) == 0);
  } else {
    FUZZ_CHECK(size < 4 || size > 4 + capsule::kMaxCloseReason || !isValidUtf8(ByteView(data + 4, size - 4)));
  }

  // The same bytes as a reason this side sends: always a well-formed capsule.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint32_t code = size >= 4 ? (std::uint32_t{data[0]} << 24 | data[1] << 16 | data[2] << 8 | data[3]) : 0;
  const Bytes ours = encodeCloseCapsule(code, text);
  const auto decoded = decodeCloseCapsule(valueOf(ours));
  FUZZ_CHECK(decoded && decoded->code == code && decoded->reason == utf8Prefix(text, capsule::kMaxCloseReason));

  // And as text for a log line.
  checkLogSafe(escapeForLog(text));
  return 0;
}
