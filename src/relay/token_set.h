#pragma once
// The access tokens a relay accepts, read from a token file: one token a
// line; blank lines and lines starting with '#' are skipped; surrounding
// white space (a CR included) is not part of the token. A line may name its
// token as `name:token`: the first ':' ends the name, which the relay shows
// in logs and metrics in place of the token. A token that itself holds a
// ':' is written after an empty name, `:to:ken`.
#include <cstddef>
#include <optional>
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
  static constexpr std::size_t kMaxNameLength = 64;

  // The tokens, or why the text is not a usable token file (never quoting a token).
  static std::variant<TokenSet, std::string> parse(std::string_view text);

  // Compared with every token, each in time that depends only on the
  // stored token's length, so timing tells nothing about how much of a
  // guess was right.
  bool contains(std::string_view presented) const { return find(presented).has_value(); }
  // Which token it is (an index for nameOf), compared alike.
  std::optional<std::size_t> find(std::string_view presented) const;
  // "" for a token without a name.
  const std::string& nameOf(std::size_t index) const { return names_[index]; }
  std::size_t size() const { return tokens_.size(); }

 private:
  std::vector<std::string> tokens_;
  std::vector<std::string> names_;
};

// Equality in time independent of where the texts differ.
bool constantTimeEqual(std::string_view presented, std::string_view expected);

}  // namespace tolvane::relay
