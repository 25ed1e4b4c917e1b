/*
 * Feeds JSON texts to parseControl and checks how it sorts them: a registration with its MAC
 * address, a heartbeat, some other message, or a malformed text. The parameterized test takes one
 * Case at a time, turns its text into bytes, parses them and compares the type, then the address
 * for registrations. A separate test pins the text that assignedText writes for an IPv4 address.
 */
#include "relay/control_message.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::relay {
namespace {

// The view borrows the string's bytes for the call. It carries the size, so parsing does not
// depend on a terminating NUL, and an empty string gives a view of size 0.
ControlMessage parseText(const std::string& text) {
  return parseControl(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

struct Case {
  const char* name;
  std::string text;
  ControlType type;
  // Compared only when type is Register, so rows of other types leave it zeroed.
  MacAddress mac{};
};

class ParseControl : public ::testing::TestWithParam<Case> {};

TEST_P(ParseControl, ClassifiesAndExtracts) {
  const Case& c = GetParam();
  const ControlMessage message = parseText(c.text);
  EXPECT_EQ(message.type, c.type);
  if (c.type == ControlType::Register) {
    EXPECT_EQ(message.mac, c.mac);
  }
}

// In hexadecimal this is 52:54:00:ab:cd:ef, the address that the MacNotArray row spells as a
// string.
const MacAddress kClientMac{82, 84, 0, 171, 205, 239};

// Some Malformed rows are legal JSON refused for their content: 2e2 is 200 and would fit a byte,
// yet the exponent form is not accepted, and a repeated key is refused rather than letting one
// value win. The 100 brackets of DeepNesting balance, so that text is well-formed too. TooLong has
// filler as long as the limit itself, so the keys and quotes around it push the text over. The
// lambda turns the name field into the test name, which must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseControl,
    ::testing::Values(
        Case{"ClientRegister", R"({"type":"Register","mac":[82,84,0,171,205,239]})", ControlType::Register, kClientMac},
        Case{"ExtremeBytes", R"({"type":"Register","mac":[0,255,0,255,0,255]})", ControlType::Register,
             {0, 255, 0, 255, 0, 255}},
        Case{"WhiteSpaceEverywhere", " \t\r\n{ \"type\" :\n\"Register\" , \"mac\" : [ 82 ,84, 0,171 ,205 , 239 ] }\n",
             ControlType::Register, kClientMac},
        Case{"KeysReversedAndExtraKey", R"({"mac":[82,84,0,171,205,239],"v":{"a":[1,true,null]},"type":"Register"})",
             ControlType::Register, kClientMac},
        Case{"EscapedType", R"({"type":"Regi\u0073ter","mac":[82,84,0,171,205,239]})", ControlType::Register,
             kClientMac},
        Case{"Heartbeat", R"({"type":"Heartbeat"})", ControlType::Heartbeat},
        Case{"OtherType", R"({"type":"Hello","x":1.5e3})", ControlType::Other},
        Case{"NoType", R"({"mac":[1,2,3,4,5,6]})", ControlType::Other},
        Case{"ByteAbove255", R"({"type":"Register","mac":[82,84,0,171,205,256]})", ControlType::Malformed},
        Case{"NegativeByte", R"({"type":"Register","mac":[82,84,0,-1,205,239]})", ControlType::Malformed},
        Case{"FiveBytes", R"({"type":"Register","mac":[82,84,0,171,205]})", ControlType::Malformed},
        Case{"SevenBytes", R"({"type":"Register","mac":[82,84,0,171,205,239,1]})", ControlType::Malformed},
        Case{"FractionalByte", R"({"type":"Register","mac":[82,84,0,171,205,23.9]})", ControlType::Malformed},
        Case{"ExponentByte", R"({"type":"Register","mac":[82,84,0,171,205,2e2]})", ControlType::Malformed},
        Case{"LeadingZero", R"({"type":"Register","mac":[82,84,00,171,205,239]})", ControlType::Malformed},
        Case{"ByteAsString", R"({"type":"Register","mac":["82",84,0,171,205,239]})", ControlType::Malformed},
        Case{"HugeNumber", R"({"type":"Register","mac":[82,84,0,171,205,99999999999999999999]})",
             ControlType::Malformed},
        Case{"MissingMac", R"({"type":"Register"})", ControlType::Malformed},
        Case{"MacNotArray", R"({"type":"Register","mac":"52:54:00:ab:cd:ef"})", ControlType::Malformed},
        Case{"TrailingComma", R"({"type":"Register","mac":[82,84,0,171,205,239],})", ControlType::Malformed},
        Case{"TrailingGarbage", R"({"type":"Register","mac":[82,84,0,171,205,239]}x)", ControlType::Malformed},
        Case{"Unterminated", R"({"type":"Register","mac":[82,84,0,171,205,239])", ControlType::Malformed},
        Case{"DuplicateMac", R"({"type":"Register","mac":[1,2,3,4,5,6],"mac":[82,84,0,171,205,239]})",
             ControlType::Malformed},
        Case{"DuplicateType", R"({"type":"Heartbeat","type":"Register","mac":[82,84,0,171,205,239]})",
             ControlType::Malformed},
        Case{"NotAnObject", R"(["Register"])", ControlType::Malformed},
        Case{"Empty", "", ControlType::Malformed},
        Case{"ControlCharInString", "{\"type\":\"Reg\nister\"}", ControlType::Malformed},
        Case{"LoneSurrogateEscape", R"({"type":"\ud800"})", ControlType::Malformed},
        Case{"InvalidUtf8", "{\"type\":\"\xC3\x28\"}", ControlType::Malformed},
        Case{"OverlongUtf8", "{\"type\":\"\xC0\xAF\"}", ControlType::Malformed},
        Case{"DeepNesting", "{\"type\":\"Heartbeat\",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}",
             ControlType::Malformed},
        Case{"TooLong", "{\"type\":\"Heartbeat\",\"x\":\"" + std::string(kMaxControlTextSize, 'a') + "\"}",
             ControlType::Malformed}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the whole string, so key order and the absence of spaces are part of what is promised
// to clients.
TEST(AssignedText, IsTheExactTextClientsRecognise) {
  EXPECT_EQ(assignedText({10, 0, 0, 2}), R"({"type":"Assigned","ip":[10,0,0,2]})");
  EXPECT_EQ(assignedText({192, 168, 255, 0}), R"({"type":"Assigned","ip":[192,168,255,0]})");
}

}  // namespace
}  // namespace tolvane::relay
