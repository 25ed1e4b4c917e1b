// The pinned certificate hash text: decodes exactly when, colons removed, it
// is 64 hexadecimal digits, and then to the bytes those digits spell.
//
// The expectation is reached another way than the decoder goes, so that a
// fault shared by both cannot hide: the C library classifies the digits,
// the decoded digest is printed back with printf and must spell them, and a
// SHA-256 that GnuTLS computes from the input, written out as text with
// colons where the input puts them, must decode to that same digest.
#include <gnutls/crypto.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "common/logging.h"
#include "fuzz_check.h"
#include "worker/cert_hash.h"

using namespace tolvane;

namespace {

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string printed(const transport::Sha256Digest& digest) {
  std::string out;
  char pair[3];
  for (const auto byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(byte));
    out += pair;
  }
  return out;
}

transport::Sha256Digest sha256(const std::uint8_t* data, std::size_t size) {
  transport::Sha256Digest digest{};
  const int result = gnutls_hash_fast(GNUTLS_DIG_SHA256, data, size, digest.data());
  FUZZ_CHECK(result == 0);
  return digest;
}

// The digest's hexadecimal text, upper or lower case and with colons after
// digits as the bits of `layout` say, cycling through them.
std::string writtenOut(const transport::Sha256Digest& digest, const std::uint8_t* layout, std::size_t size) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < 2 * digest.size(); ++i) {
    const std::uint8_t bits = size == 0 ? 0 : layout[i % size];
    const unsigned nibble = i % 2 == 0 ? digest[i / 2] >> 4 : digest[i / 2] & 0x0F;
    text.push_back((bits & 1) ? kUpper[nibble] : kLower[nibble]);
    for (int colons = (bits >> 1) & 3; colons > 0; --colons) text.push_back(':');
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logging::setLevel(logging::kClientTarget, spdlog::level::off);  // a record per input is only noise
    // A known answer first: SHA-256 of "abc", as published with the algorithm.
    const auto known = worker::decodeCertHash(std::string(
        "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD"));
    FUZZ_CHECK(known.has_value() && known->has_value());
    FUZZ_CHECK(**known == sha256(reinterpret_cast<const std::uint8_t*>("abc"), 3));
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
  for (char c : digits) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  FUZZ_CHECK(decoded.has_value() == hex);
  if (hex) {
    FUZZ_CHECK(decoded->has_value());
    FUZZ_CHECK(printed(**decoded) == lowercase(digits));
  }

  const auto digest = sha256(data, size);
  const auto again = worker::decodeCertHash(writtenOut(digest, data, size));
  FUZZ_CHECK(again.has_value() && again->has_value() && **again == digest);

  // Absent text: verify against the roots, never a failure.
  const auto none = worker::decodeCertHash(std::nullopt);
  FUZZ_CHECK(none.has_value() && !none->has_value());
  return 0;
}
