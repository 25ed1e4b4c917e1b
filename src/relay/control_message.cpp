/*
 * Sorts a control text into its kind by walking it as JSON, keeping the "type" and "mac" values
 * and checking the rest for form alone. parseControl tests length and UTF-8 first, then runs a
 * Parser whose methods share one position, pos_, and advance it over what they accept. A failure
 * ends the parse and yields Malformed, except that a bad "mac" is read again as ordinary JSON.
 * assignedText works in the other direction and writes the message that tells a client its
 * address.
 */
#include "relay/control_message.h"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "common/utf8.h"

namespace tolvane::relay {
namespace {

// Objects and arrays nested deeper than this are refused, so hostile input
// cannot exhaust the stack.
constexpr int kMaxDepth = 16;

// Recursive-descent parser over a view, so the text must outlive it. A method that fails may leave
// pos_ partway through the input; a caller that wants to go on has to restore it, as parseMessage
// does after parseMac.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The top-level object; fills `out` with what the relay reads from it.
  bool parseMessage(ControlMessage& out) {
    skipSpace();
    if (!consume('{')) return false;
    std::set<std::string> keys;
    bool haveType = false;
    bool haveMac = false;
    std::string type;
    MacAddress mac{};
    bool macValid = false;
    skipSpace();
    if (!consume('}')) {
      for (;;) {
        skipSpace();
        std::string key;
        if (!parseString(key)) return false;
        if (!keys.insert(key).second) return false;
        skipSpace();
        if (!consume(':')) return false;
        skipSpace();
        if (key == "type") {
          // A "type" that is no string, such as 5, leaves haveType false; the message then ends up
          // as Other with an empty otherType.
          if (peek() == '"') {
            if (!parseString(type)) return false;
            haveType = true;
          } else if (!skipValue(1)) {
            return false;
          }
        } else if (key == "mac") {
          haveMac = true;
          const std::size_t start = pos_;
          // The result is kept rather than acted on, since "mac" may come before "type" and
          // matters to Register alone. A Heartbeat with "mac":null is still a Heartbeat.
          macValid = parseMac(mac);
          if (!macValid) {
            // Still has to be valid JSON for the whole text to count as well-formed.
            pos_ = start;
            if (!skipValue(1)) return false;
          }
        } else if (!skipValue(1)) {
          return false;
        }
        skipSpace();
        // After a comma the loop demands another key, so {"a":1,} fails in parseString.
        if (consume(',')) continue;
        if (consume('}')) break;
        return false;
      }
    }
    skipSpace();
    // White space may follow the closing brace; other trailing text makes the message malformed.
    if (pos_ != text_.size()) return false;

    if (haveType && type == "Register") {
      if (!haveMac || !macValid) return false;
      out.type = ControlType::Register;
      out.mac = mac;
    } else if (haveType && type == "Heartbeat") {
      out.type = ControlType::Heartbeat;
    } else {
      out.type = ControlType::Other;
      out.otherType = haveType ? type : std::string();
    }
    return true;
  }

 private:
  // Returns '\0' at the end of the text. A NUL byte in the text looks the same, which is why
  // consume() also asks atEnd().
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool atEnd() const { return pos_ >= text_.size(); }

  bool consume(char c) {
    if (peek() == c && !atEnd()) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool consumeWord(std::string_view word) {
    // Near the end substr() gives a shorter piece, which compares unequal. What follows the word
    // is left to the caller: in "truex" the x is refused where a comma or bracket is due.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  void skipSpace() {
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // An array of exactly six integers 0-255 written without fraction or exponent.
  bool parseMac(MacAddress& mac) {
    if (!consume('[')) return false;
    for (std::size_t i = 0; i < mac.size(); ++i) {
      skipSpace();
      if (i > 0) {
        if (!consume(',')) return false;
        skipSpace();
      }
      unsigned value = 0;
      std::size_t digits = 0;
      const std::size_t start = pos_;
      while (!atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        // Giving up at the fourth digit keeps `value` at 999 or less, so it cannot overflow.
        if (++digits > 3) return false;
        value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
        ++pos_;
      }
      if (digits == 0 || value > 255) return false;
      if (digits > 1 && text_[start] == '0') return false;  // JSON has no leading zeros
      const char next = peek();
      if (next == '.' || next == 'e' || next == 'E') return false;
      mac[i] = static_cast<std::uint8_t>(value);
    }
    skipSpace();
    return consume(']');
  }

  // Takes exactly four hex digits, highest first: "00e9" gives 0xE9.
  bool parseHex4(std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return false;
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Encodes one code point in groups of six bits: U+20AC becomes E2 82 AC. Surrogates must be
  // resolved beforehand, as parseString does.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Appends the decoded text to `out`, so callers pass an empty string. Bytes from 0x80 up are
  // copied as they are, parseControl having checked the UTF-8.
  bool parseString(std::string& out) {
    if (!consume('"')) return false;
    for (;;) {
      if (atEnd()) return false;
      const char c = text_[pos_++];
      if (c == '"') return true;
      // Without the cast, a signed char would make the bytes of multibyte characters negative and
      // have them refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (atEnd()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!parseHex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!consumeWord("\\u") || !parseHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate with no high one before it is no character and has no valid UTF-8
            // form.
            return false;
          }
          appendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // Checks the form without working out a value, so 1e999 passes. For "01" it stops after the
  // zero, and the caller then fails on the 1.
  bool skipNumber() {
    consume('-');
    if (consume('0')) {
      // no further integer digits after a leading zero
    } else {
      if (!(peek() >= '1' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (consume('.')) {
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    return true;
  }

  // Steps over one value, checking it as strictly as the rest. parseMessage starts at depth 1, and
  // the limit counts scalars too: an array at depth 16 may be empty but cannot hold an element.
  bool skipValue(int depth) {
    if (depth > kMaxDepth) return false;
    const char c = peek();
    if (atEnd()) return false;
    if (c == '"') {
      std::string ignored;
      return parseString(ignored);
    }
    if (c == '{') {
      ++pos_;
      skipSpace();
      if (consume('}')) return true;
      // The set belongs to this object alone, so the same key may appear again at another level.
      std::set<std::string> keys;
      for (;;) {
        skipSpace();
        std::string key;
        if (!parseString(key) || !keys.insert(std::move(key)).second) return false;
        skipSpace();
        if (!consume(':')) return false;
        skipSpace();
        if (!skipValue(depth + 1)) return false;
        skipSpace();
        if (consume(',')) continue;
        return consume('}');
      }
    }
    if (c == '[') {
      ++pos_;
      skipSpace();
      if (consume(']')) return true;
      for (;;) {
        skipSpace();
        if (!skipValue(depth + 1)) return false;
        skipSpace();
        if (consume(',')) continue;
        return consume(']');
      }
    }
    if (c == 't') return consumeWord("true");
    if (c == 'f') return consumeWord("false");
    if (c == 'n') return consumeWord("null");
    // Whatever starts no other kind of value must be a number; a stray character fails there.
    return skipNumber();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

ControlMessage parseControl(ByteView body) {
  ControlMessage message;
  // The cheap length test runs before the UTF-8 scan. `message` still has its default type,
  // Malformed.
  if (body.size() > kMaxControlTextSize || !isValidUtf8(body)) return message;
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  ControlMessage parsed;
  Parser parser(text);
  if (!parser.parseMessage(parsed)) return message;
  return parsed;
}

std::string assignedText(const Ipv4Address& ip) {
  // Doubled braces are how fmt writes a literal brace.
  return fmt::format(R"({{"type":"Assigned","ip":[{},{},{},{}]}})", ip[0], ip[1], ip[2], ip[3]);
}

}  // namespace tolvane::relay
