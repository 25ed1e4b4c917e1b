/*
 * Measures how much of a byte string is strict UTF-8 by walking it one character at a time. A
 * single helper judges the lead byte and its followers, and the prefix, length and validity
 * functions all rest on it, so they agree on what counts as a character.
 */
#include "common/utf8.h"

namespace tolvane {
namespace {

// Length of the valid character starting at `p`, or 0 if none starts there.
std::size_t characterLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // Checked before any follower is read, so a character cut off by the end of the text gives 0
  // instead of reading past it.
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string_view utf8Prefix(std::string_view text, std::size_t max) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  std::size_t valid = 0;
  while (valid < text.size()) {
    const std::size_t length = characterLength(begin + valid, end);
    // A one-byte and two three-byte characters with `max` 5 give 4: adding the last would make 7.
    if (length == 0 || valid + length > max) break;
    valid += length;
  }
  return text.substr(0, valid);
}

std::size_t utf8CharacterLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  return characterLength(begin, begin + text.size());
}

bool isValidUtf8(std::string_view text) { return utf8Prefix(text, text.size()).size() == text.size(); }

bool isValidUtf8(ByteView bytes) {
  return isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tolvane
