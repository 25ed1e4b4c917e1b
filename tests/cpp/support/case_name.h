#pragma once
// Names for the rows of a parameterized table, so that ctest and a failure
// say which row it was instead of /0, /1. gtest takes letters, digits and
// '_' only: every other character separates words, which are joined with
// their first letter raised ("not connected" -> "NotConnected"); a text
// without any letter or digit is "Empty" or "Punctuation".
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace tolvane::testing {

inline std::string caseName(std::string_view text) {
  std::string name;
  bool wordStart = true;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u)) {
      wordStart = true;
      continue;
    }
    name.push_back(wordStart ? static_cast<char>(std::toupper(u)) : c);
    wordStart = false;
  }
  if (name.empty()) return text.empty() ? "Empty" : "Punctuation";
  return name;
}

// A MAC address as its twelve hexadecimal digits.
inline std::string macName(std::string formatted) {
  std::erase(formatted, ':');
  return formatted;
}

// For tables whose rows carry a `name`.
struct ByCaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return caseName(info.param.name);
  }
};

}  // namespace tolvane::testing
