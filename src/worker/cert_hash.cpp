#include "worker/cert_hash.h"

#include <string_view>
#include <vector>

#include "common/logging.h"

namespace tolvane::worker {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte of the text as one character: bytes above 0x7F read as Latin-1, so
// the record stays valid UTF-8 whatever the text held.
std::string characterOf(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  if (value < 0x80) return std::string(1, byte);
  // Two-byte UTF-8: the top two bits go into the lead byte and the low six into the second, so
  // 0xE9 becomes 0xC3 0xA9.
  return {static_cast<char>(0xC0 | value >> 6), static_cast<char>(0x80 | (value & 0x3F))};
}

// Fills `out` or returns the reason decoding failed.
std::optional<std::string> decodeHex(std::string_view digits, std::vector<std::uint8_t>& out) {
  if (digits.size() % 2 != 0) return std::string("Odd number of digits");
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hexValue(digits[i]);
    if (high < 0) return fmt::format("Invalid character '{}' at position {}", characterOf(digits[i]), i);
    const int low = hexValue(digits[i + 1]);
    if (low < 0) return fmt::format("Invalid character '{}' at position {}", characterOf(digits[i + 1]), i + 1);
    // '3' then 'f' gives 3 << 4 | 15, which is 0x3F.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return std::nullopt;
}

}  // namespace

std::optional<ServerCertHash> decodeCertHash(const std::optional<std::string>& text) {
  // The outer optional is set and the inner one empty: no pin, but no failure either.
  if (!text) return ServerCertHash{};
  auto& log = logging::client();
  log.info("[WebTransport] Using certificate hash: {}", *text);

  std::string digits;
  digits.reserve(text->size());
  // Positions in a decoding error count without the colons: in "AA:BG" the G is reported at
  // position 3.
  for (char c : *text) {
    if (c != ':') digits.push_back(c);
  }
  std::vector<std::uint8_t> bytes;
  if (auto reason = decodeHex(digits, bytes)) {
    log.error("[WebTransport] Invalid hex hash: {}", *reason);
    return std::nullopt;
  }
  transport::Sha256Digest digest;
  if (bytes.size() != digest.size()) {
    log.error("[WebTransport] Hash must be 32 bytes, got {} bytes", bytes.size());
    return std::nullopt;
  }
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return ServerCertHash{digest};
}

std::optional<PinnedDigests> decodeCertHashes(const std::optional<std::string>& first,
                                              const std::vector<std::string>& others) {
  PinnedDigests digests;
  const auto decoded = decodeCertHash(first);
  if (!decoded) return std::nullopt;
  if (*decoded) digests.push_back(**decoded);
  for (const auto& other : others) {
    const auto more = decodeCertHash(other);
    if (!more) return std::nullopt;
    digests.push_back(**more);
  }
  return digests;
}

}  // namespace tolvane::worker
