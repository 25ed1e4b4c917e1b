#include "relay/token_set.h"

#include <fmt/format.h>

#include <cctype>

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
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view name;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      name = line.substr(0, colon);
      line.remove_prefix(colon + 1);
      if (name.size() > kMaxNameLength) {
        return fmt::format("line {}: a token name is at most {} characters", lineNumber, kMaxNameLength);
      }
      for (char c : name) {
        // Shown in logs and as a metrics label: nothing to escape there.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
          return fmt::format("line {}: a token name may hold only letters, digits, '.', '_' and '-' "
                             "(a token with a ':' in it goes after an empty name: \":to:ken\")",
                             lineNumber);
        }
      }
      if (line.empty()) return fmt::format("line {}: no token after the name", lineNumber);
    }
    if (line.size() > kMaxTokenLength) {
      return fmt::format("line {}: a token is at most {} characters", lineNumber, kMaxTokenLength);
    }
    for (char c : line) {
      // What can stand in a URL query without escaping, less '&' and '='.
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f || c == '&' || c == '=' || c == '#' || c == '%' || c == '+') {
        return fmt::format("line {}: a token may hold only printable ASCII other than space, & = # % +", lineNumber);
      }
    }
    if (set.tokens_.size() == kMaxTokens) return fmt::format("more than {} tokens", kMaxTokens);
    set.tokens_.emplace_back(line);
    set.names_.emplace_back(name);
  }
  if (set.tokens_.empty()) return std::string("holds no token");
  return set;
}

std::optional<std::size_t> TokenSet::find(std::string_view presented) const {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    // Every token is compared, whichever matches.
    if (constantTimeEqual(presented, tokens_[i]) && !found) found = i;
  }
  return found;
}

}  // namespace tolvane::relay
