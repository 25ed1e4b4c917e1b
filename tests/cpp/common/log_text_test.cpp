#include "common/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};
class EscapeForLogTest : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(EscapeForLogTest, ShowsOnlyWhatCannotForgeOrGarbleALine) {
  EXPECT_EQ(escapeForLog(GetParam().text), GetParam().shown);
}
INSTANTIATE_TEST_SUITE_P(
    Table, EscapeForLogTest,
    ::testing::Values(
        EscapeCase{"PlainPath", "/path?q=1", "/path?q=1"},
        EscapeCase{"NewlinesAndTerminalEscape", "a\nb\r\x1b[31m", "a\\x0ab\\x0d\\x1b[31m"},
        EscapeCase{"Backslash", "back\\slash", "back\\x5cslash"},
        EscapeCase{"Nul", std::string("nul\0", 4), "nul\\x00"},
        EscapeCase{"Delete", "a\x7f", "a\\x7f"},
        EscapeCase{"PrintableUnicodeKept", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        EscapeCase{"C1Controls", "a\xc2\x85" "b\xc2\x9b" "c\xc2\x80\xc2\x9f", "a\\u0085b\\u009bc\\u0080\\u009f"},
        EscapeCase{"NoBreakSpaceIsNotC1", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
        EscapeCase{"BidiOverrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
                   "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        EscapeCase{"BidiIsolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        EscapeCase{"BidiMarks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
        EscapeCase{"NeighboursOfBidiKept", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        EscapeCase{"LineSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        EscapeCase{"InvalidBytes", "a\xff\xc0\xaf" "b", "a\\xff\\xc0\\xafb"},
        EscapeCase{"TruncatedCharacter", "a\xe2\x82", "a\\xe2\\x82"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"LongTextCut", std::string(500, 'x'), std::string(200, 'x') + "..."},
        EscapeCase{"ExactlyAtLimit", std::string(200, 'x'), std::string(200, 'x')},
        EscapeCase{"CutNeverSplitsCharacter", std::string(199, 'x') + "\xe2\x82\xac", std::string(199, 'x') + "..."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapeForLog, EscapesGrowTheLineButNotWithoutBound) {
  // Every shown input byte becomes at most four output bytes.
  const std::string worst(10000, '\n');
  EXPECT_EQ(escapeForLog(worst).size(), 4 * kMaxLoggedTextBytes + 3);
  EXPECT_EQ(escapeForLog("abcdef", 3), "abc...");
}

struct JsonCase {
  const char* name;
  std::string text;
  std::string json;
};
class JsonStringTest : public ::testing::TestWithParam<JsonCase> {};
TEST_P(JsonStringTest, IsValidJsonThatShowsNoControlAndNoInvalidByte) {
  std::string out = "prefix:";
  appendJsonString(out, GetParam().text);
  EXPECT_EQ(out, "prefix:" + GetParam().json);
}
INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringTest,
    ::testing::Values(
        JsonCase{"Empty", "", "\"\""},
        JsonCase{"Plain", "refusing session", "\"refusing session\""},
        JsonCase{"QuoteAndBackslash", "say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
        JsonCase{"ShortEscapes", "a\nb\rc\td\be\ff", "\"a\\nb\\rc\\td\\be\\ff\""},
        JsonCase{"OtherC0AndNul", std::string("\x01\x1b[31m\0", 7), "\"\\u0001\\u001b[31m\\u0000\""},
        JsonCase{"Delete", "a\x7f", "\"a\\u007f\""},
        JsonCase{"PrintableUnicodeKept", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
                 "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
        JsonCase{"C1AndBidiAndLineSeparators", "\xc2\x85\xe2\x80\xae\xe2\x80\xa8", "\"\\u0085\\u202e\\u2028\""},
        JsonCase{"InvalidBytesEachReplaced", "a\xff\xc0\xaf" "b", "\"a\\ufffd\\ufffd\\ufffdb\""},
        JsonCase{"TruncatedCharacterAtTheEnd", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
        JsonCase{"Surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        JsonCase{"LongTextNotCut", std::string(500, 'x'), "\"" + std::string(500, 'x') + "\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane
