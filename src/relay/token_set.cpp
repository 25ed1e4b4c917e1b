/*
 * Turns the text of a token file into a list of tokens and checks presented tokens against it.
 * Parsing stops at the first fault and yields a message with the line number where one line is to
 * blame, so a set is returned whole or not at all. A parsed set holds at least one token.
 */
#include "relay/token_set.h"

#include <fmt/format.h>

namespace tolvane::relay {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool constantTimeEqual(std::string_view presented, std::string_view expected) {
  // A length mismatch is recorded up front, since the loop covers only the expected text: "abcd"
  // against "abc" matches in every compared byte and still fails.
  unsigned difference = presented.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto a = static_cast<unsigned char>(i < presented.size() ? presented[i] : 0);
    difference |= a ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

std::variant<TokenSet, std::string> TokenSet::parse(std::string_view text) {
  if (text.size() > kMaxFileSize) return fmt::format("larger than {} bytes", kMaxFileSize);
  TokenSet set;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    // A last line without a newline gives npos; the whole rest is then consumed, which ends the
    // loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() > kMaxTokenLength) {
      return fmt::format("line {}: a token is at most {} characters", lineNumber, kMaxTokenLength);
    }
    for (char c : line) {
      // What can stand in a URL query without escaping, less '&' and '='.
      const auto u = static_cast<unsigned char>(c);
      // The unsigned value matters: bytes from 0x80 up would be negative in a signed char and be
      // reported by the wrong test.
      if (u <= 0x20 || u >= 0x7f || c == '&' || c == '=' || c == '#' || c == '%' || c == '+') {
        return fmt::format("line {}: a token may hold only printable ASCII other than space, & = # % +", lineNumber);
      }
    }
    // Checked before adding, so exactly kMaxTokens tokens are accepted.
    if (set.tokens_.size() == kMaxTokens) return fmt::format("more than {} tokens", kMaxTokens);
    set.tokens_.emplace_back(line);
  }
  if (set.tokens_.empty()) return std::string("holds no token");
  return set;
}

bool TokenSet::contains(std::string_view presented) const {
  bool found = false;
  // The |= does not short-circuit, so a match does not end the loop early and its position does
  // not show in the time taken.
  for (const auto& token : tokens_) found |= constantTimeEqual(presented, token);
  return found;
}

}  // namespace tolvane::relay
