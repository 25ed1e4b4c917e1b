// The pinned certificate hash text: decodes exactly when, colons removed, it
// is 64 hexadecimal digits, and then to the bytes those digits spell.
#include <string>

#include "common/logging.h"
#include "fuzz_check.h"
#include "worker/cert_hash.h"

using namespace tolvane;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logging::setLevel(logging::kClientTarget, spdlog::level::off);  // a record per input is only noise
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto decoded = worker::decodeCertHash(text);
  std::string digits;
  for (char c : text) {
    if (c != ':') digits.push_back(c);
  }
  bool hex = digits.size() == 64;
  for (char c : digits) hex = hex && hexValue(c) >= 0;
  FUZZ_CHECK(decoded.has_value() == hex);
  if (!hex) return 0;
  FUZZ_CHECK(decoded->has_value());
  const auto& digest = **decoded;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    FUZZ_CHECK(digest[i] == (hexValue(digits[2 * i]) << 4 | hexValue(digits[2 * i + 1])));
  }
  // Absent text: verify against the roots, never a failure.
  const auto none = worker::decodeCertHash(std::nullopt);
  FUZZ_CHECK(none.has_value() && !none->has_value());
  return 0;
}
