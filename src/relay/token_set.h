#pragma once
// The access tokens a relay accepts, read from a token file: one token a
// line; blank lines and lines starting with '#' are skipped; surrounding
// white space (a CR included) is not part of the token.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::relay {

class TokenSet {
 public:
  static constexpr std::size_t kMaxTokenLength = 512;
  static constexpr std::size_t kMaxTokens = 10000;
  static constexpr std::size_t kMaxFileSize = 1 << 20;

  // The tokens, or why the text is not a usable token file (never quoting a token).
  static std::variant<TokenSet, std::string> parse(std::string_view text);

  // Compared with every token, each in time that depends only on the
  // stored token's length, so timing tells nothing about how much of a
  // guess was right.
  bool contains(std::string_view presented) const;
  std::size_t size() const { return tokens_.size(); }

 private:
  std::vector<std::string> tokens_;
};

// Equality in time independent of where the texts differ.
bool constantTimeEqual(std::string_view presented, std::string_view expected);

}  // namespace tolvane::relay
