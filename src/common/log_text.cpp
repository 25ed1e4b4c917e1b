#include "common/log_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace tolvane {
namespace {

// Checks nothing, so it needs one whole, valid character: bytes c3 a9 give 3 << 6 | 0x29, which is
// 0xe9.
std::uint32_t decode(std::string_view character) {
  const auto* p = reinterpret_cast<const unsigned char*>(character.data());
  switch (character.size()) {
    case 1: return p[0];
    case 2: return (p[0] & 0x1fu) << 6 | (p[1] & 0x3fu);
    case 3: return (p[0] & 0x0fu) << 12 | (p[1] & 0x3fu) << 6 | (p[2] & 0x3fu);
    default: return (p[0] & 0x07u) << 18 | (p[1] & 0x3fu) << 12 | (p[2] & 0x3fu) << 6 | (p[3] & 0x3fu);
  }
}

// Characters a log viewer or terminal would act on instead of showing.
bool isHidden(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f || cp == 0x2028 ||
         cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escapeForLog(std::string_view text, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 8);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = utf8CharacterLength(text.substr(at));
    // An invalid byte has length 0 but still uses one byte of the limit. At 199 of 200, a 3-byte
    // character stops the loop.
    if (at + std::max<std::size_t>(length, 1) > maxBytes) break;
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    const std::string_view character = text.substr(at, length);
    const std::uint32_t cp = decode(character);
    // Escaping the backslash keeps a literal \x0a in the input distinct from an escaped newline.
    if (cp < 0x20 || cp == 0x7f || cp == '\\') {
      out += fmt::format("\\x{:02x}", cp);
    } else if (isHidden(cp)) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(character);
    }
    at += length;
  }
  if (at < text.size()) out += "...";
  return out;
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = utf8CharacterLength(text.substr(at));
    if (length == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    const std::string_view character = text.substr(at, length);
    const std::uint32_t cp = decode(character);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || cp == 0x7f || isHidden(cp)) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out.append(character);
        }
    }
    at += length;
  }
  out += '"';
}

}  // namespace tolvane
