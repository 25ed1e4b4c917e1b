#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

struct Utf8Case {
  const char* name;
  std::string text;
  std::size_t max;
  std::string expect;
};
class Utf8PrefixTest : public ::testing::TestWithParam<Utf8Case> {};
TEST_P(Utf8PrefixTest, Cuts) { EXPECT_EQ(utf8Prefix(GetParam().text, GetParam().max), GetParam().expect); }
INSTANTIATE_TEST_SUITE_P(Table, Utf8PrefixTest,
                         ::testing::Values(Utf8Case{"Ascii", "hello", 10, "hello"}, Utf8Case{"Cut", "hello", 3, "hel"},
                                           Utf8Case{"NoSplitOfCharacter", "a\xe2\x82\xac", 3, "a"},
                                           Utf8Case{"WholeCharacter", "a\xe2\x82\xac", 4, "a\xe2\x82\xac"},
                                           Utf8Case{"StopsAtInvalidByte", "ab\xffzz", 10, "ab"},
                                           Utf8Case{"Overlong", "a\xc0\xaf", 10, "a"},
                                           Utf8Case{"Surrogate", "a\xed\xa0\x80", 10, "a"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ValidityCase {
  const char* name;
  std::string text;
  bool valid;
};
class Utf8ValidityTest : public ::testing::TestWithParam<ValidityCase> {};
TEST_P(Utf8ValidityTest, Judges) {
  const std::string& text = GetParam().text;
  EXPECT_EQ(isValidUtf8(std::string_view(text)), GetParam().valid);
  const Bytes bytes(text.begin(), text.end());
  EXPECT_EQ(isValidUtf8(ByteView(bytes)), GetParam().valid);
}
INSTANTIATE_TEST_SUITE_P(Table, Utf8ValidityTest,
                         ::testing::Values(ValidityCase{"Empty", "", true},
                                           ValidityCase{"FourByteCharacter", "x\U0001F600", true},
                                           ValidityCase{"HighestCodePoint", "\xf4\x8f\xbf\xbf", true},
                                           ValidityCase{"BadContinuation", "\xc3\x28", false},
                                           ValidityCase{"Overlong", "\xc0\xaf", false},
                                           ValidityCase{"OverlongThreeByte", "\xe0\x80\xaf", false},
                                           ValidityCase{"Surrogate", "\xed\xa0\x80", false},
                                           ValidityCase{"BeyondUnicode", "\xf4\x90\x80\x80", false},
                                           ValidityCase{"Truncated", "ab\xe2\x82", false},
                                           ValidityCase{"LoneContinuation", "\x80", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane
