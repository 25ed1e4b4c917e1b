#include "protocol/datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/addresses.h"
#include "protocol/chunking.h"
#include "support/bytes.h"
#include "support/case_name.h"

namespace tolvane::protocol {
namespace {

using testing::bytesOf;
using testing::controlDatagram;

TEST(EncodeRegister, MatchesTheReferenceBytes) {
  const Bytes expected{0x00, 0x7B, 0x22, 0x74, 0x79, 0x70, 0x65, 0x22, 0x3A, 0x22, 0x52, 0x65, 0x67, 0x69, 0x73, 0x74,
                       0x65, 0x72, 0x22, 0x2C, 0x22, 0x6D, 0x61, 0x63, 0x22, 0x3A, 0x5B, 0x38, 0x32, 0x2C, 0x38, 0x34,
                       0x2C, 0x30, 0x2C, 0x31, 0x37, 0x31, 0x2C, 0x32, 0x30, 0x35, 0x2C, 0x32, 0x33, 0x39, 0x5D, 0x7D};
  EXPECT_EQ(encodeRegister({0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF}), expected);
}

struct RegisterCase {
  std::array<std::uint8_t, 6> mac;
  std::string_view text;
};

class EncodeRegisterTable : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(EncodeRegisterTable, WritesDecimalBytesWithoutLeadingZeros) {
  EXPECT_EQ(encodeRegister(GetParam().mac), controlDatagram(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Macs, EncodeRegisterTable,
    ::testing::Values(RegisterCase{{0x52, 0x54, 0, 0, 0, 0}, R"({"type":"Register","mac":[82,84,0,0,0,0]})"},
                      RegisterCase{{0x52, 0x54, 0xFF, 0xFF, 0xFF, 0xFF},
                                   R"({"type":"Register","mac":[82,84,255,255,255,255]})"},
                      RegisterCase{{0x52, 0x54, 9, 10, 99, 100}, R"({"type":"Register","mac":[82,84,9,10,99,100]})"}),
    [](const auto& info) { return "Mac" + testing::macName(formatMac(info.param.mac)); });

TEST(EncodeRegister, SizesSpanFortyTwoToFiftyBytesForThisPrefix) {
  EXPECT_EQ(encodeRegister({0x52, 0x54, 0, 0, 0, 0}).size(), 42u);
  EXPECT_EQ(encodeRegister({0x52, 0x54, 0xFF, 0xFF, 0xFF, 0xFF}).size(), 50u);
}

TEST(EncodeHeartbeat, IsTheFixedTwentyOneBytes) {
  const Bytes expected{0x00, 0x7B, 0x22, 0x74, 0x79, 0x70, 0x65, 0x22, 0x3A, 0x22, 0x48,
                       0x65, 0x61, 0x72, 0x74, 0x62, 0x65, 0x61, 0x74, 0x22, 0x7D};
  EXPECT_EQ(encodeHeartbeat(), expected);
}

// Each datagram the relay and the client build, against its bytes on the wire.
struct EncodingCase {
  std::string name;
  Bytes encoded;
  Bytes wire;
};

class EncodingTable : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTable, IsTheKindByteThenTheBody) { EXPECT_EQ(GetParam().encoded, GetParam().wire); }

INSTANTIATE_TEST_SUITE_P(
    Datagrams, EncodingTable,
    ::testing::Values(EncodingCase{"FrameOfThreeBytes", encodeFrame(Bytes{0xAA, 0x00, 0xFF}), Bytes{0x01, 0xAA, 0x00, 0xFF}},
                      EncodingCase{"EmptyFrame", encodeFrame({}), Bytes{0x01}},
                      EncodingCase{"Control", encodeControl(R"({"a":1})"),
                                   Bytes{0x00, '{', '"', 'a', '"', ':', '1', '}'}},
                      EncodingCase{"EmptyControl", encodeControl(""), Bytes{0x00}},
                      EncodingCase{"ControlKeepsAnyByte", encodeControl(std::string_view("\0\xFF", 2)),
                                   Bytes{0x00, 0x00, 0xFF}}),
    [](const auto& info) { return info.param.name; });

TEST(StampFrameId, GivesTheChunksOfASplitFrameAnotherReceiversId) {
  Bytes frame(2 * kChunkPayloadSize + 1);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  std::uint16_t first = 0;
  std::uint16_t other = 0xA5C3;
  auto stamped = splitFrame(frame, first);
  for (Bytes& chunk : stamped) stampFrameId(chunk, 0xA5C3);
  EXPECT_EQ(stamped, splitFrame(frame, other));
  EXPECT_EQ(stamped[0][1], 0xA5);
  EXPECT_EQ(stamped[0][2], 0xC3);
}

TEST(DatagramKindOf, EmptyHasNoKindOtherwiseTheFirstByte) {
  EXPECT_EQ(datagramKind(Bytes{}), std::nullopt);
  EXPECT_EQ(datagramKind(Bytes{0x00}), 0x00);
  EXPECT_EQ(datagramKind(Bytes{0x01}), 0x01);
  EXPECT_EQ(datagramKind(Bytes{0x02, 0xAA}), 0x02);
  EXPECT_EQ(datagramKind(Bytes{0xFF}), 0xFF);
}

struct AssignedCase {
  std::string name;
  Bytes body;
  bool isAssigned;
  std::optional<std::array<std::uint8_t, 4>> address;
};

std::ostream& operator<<(std::ostream& os, const AssignedCase& c) { return os << c.name; }

class ParseAssignedTable : public ::testing::TestWithParam<AssignedCase> {};

TEST_P(ParseAssignedTable, RecognisesAndExtracts) {
  const AssignedInfo info = parseAssigned(GetParam().body);
  EXPECT_EQ(info.isAssigned, GetParam().isAssigned);
  EXPECT_EQ(info.address, GetParam().address);
}

using Ip = std::array<std::uint8_t, 4>;
const auto kNone = std::optional<Ip>{};

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseAssignedTable,
    ::testing::Values(
        AssignedCase{"plain", bytesOf(R"({"type":"Assigned","ip":[10,0,0,2]})"), true, Ip{10, 0, 0, 2}},
        AssignedCase{"key_order", bytesOf(R"({"ip":[192,168,1,20],"type":"Assigned","mask":24})"), true,
                     Ip{192, 168, 1, 20}},
        AssignedCase{"spaces_around_numbers", bytesOf(R"({"type":"Assigned","ip":[ 10 , 0 , 0 , 2 ]})"), true,
                     Ip{10, 0, 0, 2}},
        AssignedCase{"tabs_and_newlines", bytesOf("{\"type\":\"Assigned\",\"ip\":[\t10\r\n,0,0,\v2\f]}"), true,
                     Ip{10, 0, 0, 2}},
        AssignedCase{"unicode_white_space",
                     bytesOf("{\"type\":\"Assigned\",\"ip\":[\u00A010\u3000,\u20280,\u2000\u200A0\u205F,"
                             "\u16802\u202F\u0085]}"),
                     true, Ip{10, 0, 0, 2}},
        AssignedCase{"zero_width_space_is_not_white_space",
                     bytesOf("{\"type\":\"Assigned\",\"ip\":[\u200B10,0,0,2]}"), true, kNone},
        AssignedCase{"plus_and_leading_zero", bytesOf(R"({"type":"Assigned","ip":[+10,0,0,02]})"), true,
                     Ip{10, 0, 0, 2}},
        AssignedCase{"many_leading_zeros", bytesOf(R"({"type":"Assigned","ip":[0000000000255,007,0,1]})"), true,
                     Ip{255, 7, 0, 1}},
        AssignedCase{"double_plus", bytesOf(R"({"type":"Assigned","ip":[++10,0,0,2]})"), true, kNone},
        AssignedCase{"plus_alone", bytesOf(R"({"type":"Assigned","ip":[+,0,0,2]})"), true, kNone},
        AssignedCase{"space_after_type_colon", bytesOf(R"({"type": "Assigned","ip":[10,0,0,2]})"), false, kNone},
        AssignedCase{"space_before_bracket", bytesOf(R"({"type":"Assigned","ip": [10,0,0,2]})"), true, kNone},
        AssignedCase{"above_255", bytesOf(R"({"type":"Assigned","ip":[10,0,0,256]})"), true, kNone},
        AssignedCase{"three_pieces", bytesOf(R"({"type":"Assigned","ip":[10,0,0]})"), true, kNone},
        AssignedCase{"five_pieces", bytesOf(R"({"type":"Assigned","ip":[10,0,0,2,5]})"), true, kNone},
        AssignedCase{"trailing_comma", bytesOf(R"({"type":"Assigned","ip":[10,0,0,]})"), true, kNone},
        AssignedCase{"minus_zero", bytesOf(R"({"type":"Assigned","ip":[10,0,-0,2]})"), true, kNone},
        AssignedCase{"quoted_numbers", bytesOf(R"({"type":"Assigned","ip":["10","0","0","2"]})"), true, kNone},
        AssignedCase{"no_closing_bracket", bytesOf(R"({"type":"Assigned","ip":[10,0,0,2)"), true, kNone},
        AssignedCase{"no_ip", bytesOf(R"({"type":"Assigned"})"), true, kNone},
        AssignedCase{"huge_number", bytesOf(R"({"type":"Assigned","ip":[99999999999999999999999,0,0,2]})"), true,
                     kNone},
        AssignedCase{"empty_list", bytesOf(R"({"type":"Assigned","ip":[]})"), true, kNone},
        AssignedCase{"ip_before_marker_anywhere", bytesOf(R"("ip":[1,2,3,4] junk "type":"Assigned")"), true,
                     Ip{1, 2, 3, 4}},
        AssignedCase{"first_ip_list_wins", bytesOf(R"({"type":"Assigned","ip":[1,2,3,x],"ip":[5,6,7,8]})"), true,
                     kNone},
        AssignedCase{"heartbeat_text", bytesOf(R"({"type":"Heartbeat"})"), false, kNone},
        AssignedCase{"empty_text", Bytes{}, false, kNone},
        AssignedCase{"invalid_utf8", [] {
                       Bytes b = bytesOf(R"({"type":"Assigned","ip":[10,0,0,2]})");
                       b.push_back(0xFF);
                       return b;
                     }(),
                     false, kNone},
        AssignedCase{"overlong_utf8", [] {
                       Bytes b = bytesOf(R"({"type":"Assigned","ip":[10,0,0,2]})");
                       b.insert(b.end(), {0xC0, 0xAF});
                       return b;
                     }(),
                     false, kNone},
        AssignedCase{"surrogate_utf8", [] {
                       Bytes b = bytesOf(R"({"type":"Assigned","ip":[10,0,0,2]})");
                       b.insert(b.end(), {0xED, 0xA0, 0x80});
                       return b;
                     }(),
                     false, kNone},
        AssignedCase{"truncated_utf8", [] {
                       Bytes b = bytesOf(R"({"type":"Assigned","ip":[10,0,0,2]})");
                       b.insert(b.end(), {0xE2, 0x80});
                       return b;
                     }(),
                     false, kNone},
        AssignedCase{"four_byte_utf8_elsewhere", bytesOf("{\"type\":\"Assigned\",\"n\":\"\U0001F600\",\"ip\":[1,1,1,1]}"),
                     true, Ip{1, 1, 1, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(ParseAssigned, ReadsTheReferenceDatagramBody) {
  const Bytes datagram{0x00, 0x7B, 0x22, 0x74, 0x79, 0x70, 0x65, 0x22, 0x3A, 0x22, 0x41, 0x73,
                       0x73, 0x69, 0x67, 0x6E, 0x65, 0x64, 0x22, 0x2C, 0x22, 0x69, 0x70, 0x22,
                       0x3A, 0x5B, 0x31, 0x30, 0x2C, 0x30, 0x2C, 0x30, 0x2C, 0x32, 0x5D, 0x7D};
  const AssignedInfo info = parseAssigned(ByteView(datagram).subspan(1));
  EXPECT_TRUE(info.isAssigned);
  EXPECT_EQ(info.address, (Ip{0x0A, 0x00, 0x00, 0x02}));
}

}  // namespace
}  // namespace tolvane::protocol
