// Pure HTTP/3 pieces: varints, the frame/capsule reader, SETTINGS, capsules, QPACK.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "transport/h3/h3_codec.h"
#include "transport/h3/qpack.h"
#include "transport/h3/varint.h"

namespace tolvane::transport::h3 {
namespace {

// Reads two digits per byte, so "4025" becomes {0x40, 0x25}. The i + 1 bound drops a lone trailing
// digit, empty text gives no bytes, and std::stoi throws when a pair does not start with a hex
// digit.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct VarintCase {
  std::uint64_t value;
  // Hex of the shortest encoding, which appendVarint has to produce exactly.
  const char* encoded;
};

class VarintTest : public ::testing::TestWithParam<VarintCase> {};

// Checks the exact bytes, then reads them back. For one-byte values the shortened view at the end
// is empty, so this also covers reading a varint from no input at all.
TEST_P(VarintTest, EncodesAndDecodesAtEachLengthBoundary) {
  const auto& c = GetParam();
  Bytes out;
  appendVarint(out, c.value);
  EXPECT_EQ(out, hex(c.encoded));
  auto decoded = readVarint(out);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, c.value);
  EXPECT_EQ(decoded->length, out.size());
  // One byte short never decodes.
  EXPECT_FALSE(readVarint(ByteView(out).first(out.size() - 1)));
}

INSTANTIATE_TEST_SUITE_P(Boundaries, VarintTest,
                         ::testing::Values(VarintCase{0, "00"}, VarintCase{63, "3f"}, VarintCase{64, "4040"},
                                           VarintCase{16383, "7fff"}, VarintCase{16384, "80004000"},
                                           VarintCase{(1u << 30) - 1, "bfffffff"},
                                           VarintCase{1u << 30, "c000000040000000"},
                                           VarintCase{kMaxVarint, "ffffffffffffffff"},
                                           // RFC 9000 appendix A examples
                                           VarintCase{151288809941952652ull, "c2197c5eff14e88c"},
                                           VarintCase{494878333, "9d7f3e7d"}, VarintCase{15293, "7bbd"},
                                           VarintCase{37, "25"}),
                         [](const auto& info) { return "Value" + std::to_string(info.param.value); });

// The top bits of 0x40 announce two bytes, and the remaining bits hold 0x25 = 37, which would have
// fitted in one. The reported length must be the 2 bytes consumed, not the minimal 1, or a caller
// would continue in the middle of the varint.
TEST(Varint, NonMinimalEncodingsDecode) {
  auto v = readVarint(hex("4025"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, 37u);
  EXPECT_EQ(v->length, 2u);
}

// Records the reader's events as text so whole-buffer and byte-by-byte
// feeding can be compared.
struct RecordingSink {
  // Answer given for each record type; a type with no entry is skipped and leaves just its start
  // event.
  std::map<std::uint64_t, PayloadPolicy> policies;
  std::vector<std::string> events;
  PayloadPolicy onStart(std::uint64_t type, std::uint64_t length) {
    events.push_back("start " + std::to_string(type) + " " + std::to_string(length));
    auto it = policies.find(type);
    return it == policies.end() ? PayloadPolicy::Skip : it->second;
  }
  // Stands for a whole buffered payload in one event, unlike onPiece, which may be called several
  // times for one record.
  bool onRecord(std::uint64_t type, ByteView payload) {
    events.push_back("record " + std::to_string(type) + " " + std::string(payload.begin(), payload.end()));
    return true;
  }
  // Builds one event per streamed record. Fed byte by byte, "streamed data" first gives "piece 0
  // s", grows by a letter per call, and gets its "|" with the last piece.
  bool onPiece(std::uint64_t type, ByteView piece, bool last) {
    // Pieces are joined so the split points do not matter.
    std::string text(piece.begin(), piece.end());
    // rfind with position 0 is a starts-with test. An event already ending in "|" is finished, so
    // the next piece opens a new event even when the type is the same. Test payloads must
    // therefore not contain "|" themselves.
    if (!events.empty() && events.back().rfind("piece ", 0) == 0 && events.back().back() != '|') {
      events.back() += text;
    } else {
      events.push_back("piece " + std::to_string(type) + " " + text);
    }
    // Runs after the text is added, so an empty record that arrives as one empty last piece
    // becomes "piece 0 |".
    if (last) events.back() += "|";
    return true;
  }
};

// The length written is the true payload size: tlv(4, "settings") is 04 08 followed by eight
// bytes. Tests that need a cut record shorten the result themselves.
Bytes tlv(std::uint64_t type, std::string_view payload) {
  Bytes out;
  appendTlvHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Compares two readers with separate state, one given the whole buffer and one a single byte per
// call. Between calls the second has to remember a half-read header as well as a half-read
// payload.
TEST(TlvReader, ByteByByteFeedingGivesTheSameRecords) {
  // Mixes buffered, skipped and streamed records with two empty ones. Type 16384 is encoded as 80
  // 00 40 00, so single-byte feeding also splits the header inside the type.
  const Bytes input = concat({tlv(4, "settings"), tlv(0x21, "grease!"), tlv(0, "streamed data"),
                              tlv(16384, "two-byte type"), tlv(1, ""), tlv(0, "")});
  auto makeSink = [] {
    // 0x21 has no entry on purpose: it must show up as "start 33 7" with no record after it.
    RecordingSink sink;
    sink.policies = {{4, PayloadPolicy::Buffer}, {0, PayloadPolicy::Stream}, {16384, PayloadPolicy::Buffer},
                     {1, PayloadPolicy::Buffer}};
    return sink;
  };
  RecordingSink whole = makeSink();
  // 64 limits a buffered payload; the longest one here has 13 bytes.
  TlvReader a(64);
  EXPECT_EQ(a.feed(input, whole), FeedStatus::Ok);
  EXPECT_TRUE(a.atBoundary());

  RecordingSink bytewise = makeSink();
  TlvReader b(64);
  for (std::size_t i = 0; i < input.size(); ++i) {
    EXPECT_EQ(b.feed(ByteView(input).subspan(i, 1), bytewise), FeedStatus::Ok);
  }
  EXPECT_TRUE(b.atBoundary());
  EXPECT_EQ(whole.events, bytewise.events);
  // Pins the exact list as well, since two readers that fail in the same way would still agree
  // with each other. Empty records have no payload byte to trigger them, so "record 1 " and "piece
  // 0 |" must come from the last header byte.
  EXPECT_EQ(whole.events, (std::vector<std::string>{
                              "start 4 8", "record 4 settings", "start 33 7", "start 0 13", "piece 0 streamed data|",
                              "start 16384 13", "record 16384 two-byte type", "start 1 0", "record 1 ", "start 0 0",
                              "piece 0 |"}));
}

// The record is 21 03 61 62 63, so the cuts fall after the type, after the complete header, and
// twice inside the payload. After two bytes the header is done but three bytes are still owed,
// which must not count as a boundary.
TEST(TlvReader, NotAtBoundaryInsideARecord) {
  RecordingSink sink;
  const Bytes input = tlv(0x21, "abc");
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    TlvReader r(64);
    r.feed(ByteView(input).first(cut), sink);
    EXPECT_FALSE(r.atBoundary()) << cut;
  }
}

// 17 is one above the reader's limit of 16. No payload byte is ever supplied, so the refusal can
// come from nothing but the announced length.
TEST(TlvReader, BufferedPayloadBeyondTheBoundIsRejectedBeforeBuffering) {
  RecordingSink sink;
  sink.policies = {{4, PayloadPolicy::Buffer}};
  TlvReader reader(16);
  Bytes header;
  appendTlvHeader(header, 4, 17);  // only the header: the bound is checked on the length
  EXPECT_EQ(reader.feed(header, sink), FeedStatus::TooLarge);
}

// 100000 bytes pass a reader limited to 16 because the limit concerns payloads held in memory, and
// skipped bytes are not held. Without this, a large frame of an unknown type would break the
// connection.
TEST(TlvReader, SkippedPayloadIsNotBounded) {
  RecordingSink sink;  // everything skipped
  TlvReader reader(16);
  const std::string big(100000, 'x');
  EXPECT_EQ(reader.feed(tlv(0x21, big), sink), FeedStatus::Ok);
  EXPECT_TRUE(reader.atBoundary());
}

TEST(TlvReader, RejectStopsReading) {
  struct Rejecting : RecordingSink {
    // RecordingSink has no virtual methods, so this hides the base onStart rather than overriding
    // it. It takes effect because feed works with the sink's own type.
    PayloadPolicy onStart(std::uint64_t type, std::uint64_t length) {
      RecordingSink::onStart(type, length);
      return PayloadPolicy::Reject;
    }
  } sink;
  TlvReader reader(16);
  // Both records are in the buffer, yet the events end at the first start: neither the payload "a"
  // nor the header of type 2 is reported after a rejection.
  EXPECT_EQ(reader.feed(concat({tlv(1, "a"), tlv(2, "b")}), sink), FeedStatus::Stopped);
  EXPECT_EQ(sink.events, std::vector<std::string>{"start 1 1"});
}

// Runs for both roles. decodeSettings takes the bare payload, so the test first peels off the
// frame's type and length and checks that the length covers exactly the rest.
TEST(Settings, RoundTripOfTheLocalSettings) {
  for (bool server : {false, true}) {
    const Settings local = localSettings(server, 4);
    const Bytes frameBytes = encodeSettingsFrame(local);
    auto type = readVarint(frameBytes);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->value, frame::kSettings);
    auto length = readVarint(ByteView(frameBytes).subspan(type->length));
    ASSERT_TRUE(length);
    // Each varint reports how many bytes it used; their sum is where the payload begins.
    const ByteView payload = ByteView(frameBytes).subspan(type->length + length->length);
    ASSERT_EQ(payload.size(), length->value);
    auto decoded = decodeSettings(payload);
    ASSERT_TRUE(std::holds_alternative<Settings>(decoded));
    EXPECT_EQ(std::get<Settings>(decoded), local);
    // Reads our own settings as the other side would. The CONNECT protocol setting is expected
    // from a server and absent from a client, while datagrams and WebTransport are announced by
    // both.
    const PeerSettings peer = interpretSettings(local);
    EXPECT_EQ(peer.connectProtocol, server);
    EXPECT_TRUE(peer.h3Datagram);
    EXPECT_TRUE(peer.webTransport);
  }
}

TEST(Settings, LocalSettingsCarryEveryWebTransportCodepoint) {
  const Settings s = localSettings(true, 3);
  // Returns nullopt for an absent id, so the zero checks below prove that the two QPACK settings
  // were sent with value 0 rather than left out.
  auto value = [&](std::uint64_t id) -> std::optional<std::uint64_t> {
    for (auto& [k, v] : s)
      if (k == id) return v;
    return std::nullopt;
  };
  EXPECT_EQ(value(setting::kQpackMaxTableCapacity), 0u);
  EXPECT_EQ(value(setting::kQpackBlockedStreams), 0u);
  EXPECT_EQ(value(setting::kEnableConnectProtocol), 1u);
  EXPECT_EQ(value(setting::kH3Datagram), 1u);
  EXPECT_EQ(value(setting::kH3DatagramDraft), 1u);
  EXPECT_EQ(value(setting::kEnableWebTransport), 1u);
  // The session limit passed in, 3, has to appear under both session-count ids.
  EXPECT_EQ(value(setting::kWebTransportMaxSessions), 3u);
  EXPECT_EQ(value(setting::kWtMaxSessions), 3u);
  // Guards the loop below, which would pass without checking anything on an empty list.
  EXPECT_FALSE(localSettings(false, 1).empty());
  for (auto& [k, v] : localSettings(false, 1)) EXPECT_NE(k, setting::kEnableConnectProtocol);
}

struct SettingsDecodeCase {
  const char* name;
  const char* payload;
  std::uint64_t error;  // 0: decodes
  // Compared when error is 0. The braces in the table fill connectProtocol, h3Datagram and
  // webTransport in that order.
  PeerSettings expect;
};

class SettingsDecodeTest : public ::testing::TestWithParam<SettingsDecodeCase> {};

// An expected error ends the test early, because the variant then holds no Settings to interpret.
TEST_P(SettingsDecodeTest, Decodes) {
  const auto& c = GetParam();
  auto decoded = decodeSettings(hex(c.payload));
  if (c.error != 0) {
    ASSERT_TRUE(std::holds_alternative<SettingsDecodeError>(decoded));
    EXPECT_EQ(std::get<SettingsDecodeError>(decoded).code, c.error);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Settings>(decoded));
  const PeerSettings peer = interpretSettings(std::get<Settings>(decoded));
  EXPECT_EQ(peer.connectProtocol, c.expect.connectProtocol);
  EXPECT_EQ(peer.h3Datagram, c.expect.h3Datagram);
  EXPECT_EQ(peer.webTransport, c.expect.webTransport);
}

// Payloads are pairs of varints, id then value: 08013301 is 0x08 = 1 and 0x33 = 1, and 80ffd27701
// is id 0xffd277 in four bytes with value 1. In 3301403301 the second id is 0x33 again in two
// bytes, so duplicates must be found by value, not by comparing bytes. In 3340 the value announces
// two bytes and has one. A pair that is cut short gives kFrame; complete pairs with forbidden
// content give kSettings.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsDecodeTest,
    ::testing::Values(
        SettingsDecodeCase{"Empty", "", 0, {}},
        SettingsDecodeCase{"ConnectAndRfcDatagram", "08013301", 0, {true, true, false}},
        SettingsDecodeCase{"DraftDatagramOnly", "80ffd27701", 0, {false, true, false}},
        SettingsDecodeCase{"EnableWebTransport", "ab60374201", 0, {false, false, true}},
        SettingsDecodeCase{"MiddleDraftMaxSessions", "c0000000c671706a01", 0, {false, false, true}},
        SettingsDecodeCase{"RecentDraftMaxSessions", "94e9cd2905", 0, {false, false, true}},
        SettingsDecodeCase{"ZeroValuesMeanOff", "08003300ab60370200", 0, {}},
        SettingsDecodeCase{"GreaseIgnored", "4040052101", 0, {}},
        SettingsDecodeCase{"Duplicate", "33013301", error::kSettings, {}},
        SettingsDecodeCase{"DuplicateOfOtherEncoding", "3301403301", error::kSettings, {}},
        SettingsDecodeCase{"Http2Setting", "0401", error::kSettings, {}},
        SettingsDecodeCase{"TruncatedValue", "3340", error::kFrame, {}},
        SettingsDecodeCase{"MissingValue", "33", error::kFrame, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// 6843 is type 0x2843 as a two-byte varint, and 0b is 11: four bytes of code plus seven of reason.
// The code is fixed-width big-endian, not a varint. Skipping 2 + 1 header bytes leaves the value
// that decodeCloseCapsule expects.
TEST(CloseCapsule, RoundTrip) {
  const Bytes capsuleBytes = encodeCloseCapsule(0xdeadbeef, "bye now");
  EXPECT_EQ(capsuleBytes, concat({hex("6843"), hex("0b"), hex("deadbeef"), Bytes{'b', 'y', 'e', ' ', 'n', 'o', 'w'}}));
  auto decoded = decodeCloseCapsule(ByteView(capsuleBytes).subspan(3));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->code, 0xdeadbeefu);
  EXPECT_EQ(decoded->reason, "bye now");
}

// The reason has 1023 + 2 = 1025 bytes. Cutting at 1024 would leave a lone c3, which is invalid
// UTF-8, so the whole character goes and 1023 bytes remain. The value is then 4 + 1023 = 1027
// bytes, too long for a one-byte length.
TEST(CloseCapsule, ReasonIsCutToValidUtf8Of1024Bytes) {
  std::string reason(1023, 'a');
  reason += "\xc3\xa9";  // a two-byte character straddling the limit
  const Bytes capsuleBytes = encodeCloseCapsule(1, reason);
  auto decoded = decodeCloseCapsule(ByteView(capsuleBytes).subspan(4));  // 2-byte type, 2-byte length
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->reason, std::string(1023, 'a'));
}

struct CloseDecodeCase {
  const char* name;
  Bytes value;
  bool ok;
};

class CloseDecodeTest : public ::testing::TestWithParam<CloseDecodeCase> {};
TEST_P(CloseDecodeTest, Decodes) { EXPECT_EQ(decodeCloseCapsule(GetParam().value).has_value(), GetParam().ok); }

// A value is four code bytes plus at most 1024 bytes of reason, so 1028 bytes pass and 1029 fail.
// The code alone is enough, with an empty reason, but three bytes are not. ff can never occur in
// UTF-8, and c3 lacks its second byte.
INSTANTIATE_TEST_SUITE_P(Table, CloseDecodeTest,
                         ::testing::Values(CloseDecodeCase{"CodeOnly", hex("00000000"), true},
                                           CloseDecodeCase{"ShortCode", hex("000000"), false},
                                           CloseDecodeCase{"Empty", {}, false},
                                           CloseDecodeCase{"MaxReason", Bytes(4 + 1024, 'a'), true},
                                           CloseDecodeCase{"ReasonTooLong", Bytes(4 + 1025, 'a'), false},
                                           CloseDecodeCase{"InvalidUtf8", hex("00000001ff"), false},
                                           CloseDecodeCase{"TruncatedUtf8", hex("00000001c3"), false}),
                         [](const auto& info) { return std::string(info.param.name); });


// Grease values have the form 0x1f * N + 0x21: N = 0 gives 0x21 and N = 1 gives 0x40. 0x20 lies
// just below the first value and 0x41 just after the second.
TEST(Grease, Codepoints) {
  EXPECT_TRUE(isGrease(0x21));
  EXPECT_TRUE(isGrease(0x40));
  EXPECT_TRUE(isGrease(0x1f * 1000 + 0x21));
  EXPECT_FALSE(isGrease(0x20));
  EXPECT_FALSE(isGrease(0x41));
}

// Order, duplicates of nothing, and an empty value have to survive the trip, since the lists are
// compared element by element. An absent name yields an empty optional.
TEST(Qpack, RoundTripOfARequest) {
  const HeaderList request{{":method", "CONNECT"},     {":protocol", "webtransport"},
                           {":scheme", "https"},       {":authority", "relay.example:4433"},
                           {":path", "/link?id=42"},   {"sec-webtransport-http3-draft02", "1"},
                           {"x-empty", ""},            {"origin", "https://page.example"}};
  const Bytes block = encodeHeaderBlock(request);
  // Stops the test before the two prefix bytes are indexed in a block that is too short.
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block[0], 0);  // required insert count: no dynamic table
  EXPECT_EQ(block[1], 0);  // delta base
  auto decoded = decodeHeaderBlock(block, 16384);
  ASSERT_TRUE(std::holds_alternative<HeaderList>(decoded));
  EXPECT_EQ(std::get<HeaderList>(decoded), request);
  EXPECT_EQ(findHeader(request, ":path"), "/link?id=42");
  EXPECT_FALSE(findHeader(request, "missing"));
}

TEST(Qpack, DecodesHuffmanLiteralsOfAnotherEncoder) {
  // RFC 9204 appendix B.1: ":path" = "/index.html" as a literal with a static
  // name reference and a Huffman value.
  auto decoded = decodeHeaderBlock(hex("0000510b2f696e6465782e68746d6c"), 1024);
  ASSERT_TRUE(std::holds_alternative<HeaderList>(decoded));
  EXPECT_EQ(std::get<HeaderList>(decoded), (HeaderList{{":path", "/index.html"}}));
  // Same field, Huffman-coded value.
  auto huffman = decodeHeaderBlock(hex("00005188" "60d5485f2bce9a68"), 1024);
  ASSERT_TRUE(std::holds_alternative<HeaderList>(huffman));
  EXPECT_EQ(std::get<HeaderList>(huffman), (HeaderList{{":path", "/index.html"}}));
}

struct QpackErrorCase {
  const char* name;
  Bytes block;
  // Size limit handed to decodeHeaderBlock for the decoded fields.
  std::size_t max;
  std::uint64_t error;
};
class QpackErrorTest : public ::testing::TestWithParam<QpackErrorCase> {};
TEST_P(QpackErrorTest, Fails) {
  auto decoded = decodeHeaderBlock(GetParam().block, GetParam().max);
  ASSERT_TRUE(std::holds_alternative<HeaderDecodeError>(decoded));
  EXPECT_EQ(std::get<HeaderDecodeError>(decoded).code, GetParam().error);
}
// In 020080 the first prefix byte is not zero, so the block relies on a dynamic table. In the
// truncated block 0b promises eleven bytes and three follow. ff7f is static index 63 + 127 = 190,
// beyond the 99 entries of the table. The last block is well formed, but its 2000-byte value
// exceeds 1024, so it must give kExcessiveLoad instead of a decompression error.
INSTANTIATE_TEST_SUITE_P(
    Table, QpackErrorTest,
    ::testing::Values(QpackErrorCase{"DynamicTableReference", hex("0200" "80"), 1024, error::kQpackDecompressionFailed},
                      QpackErrorCase{"Truncated", hex("0000510b2f696e"), 1024, error::kQpackDecompressionFailed},
                      QpackErrorCase{"BadStaticIndex", hex("0000ff7f"), 1024, error::kQpackDecompressionFailed},
                      QpackErrorCase{"Empty", {}, 1024, error::kQpackDecompressionFailed},
                      QpackErrorCase{"FieldSectionTooLarge", encodeHeaderBlock({{"x", std::string(2000, 'v')}}),
                                     1024, error::kExcessiveLoad}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::transport::h3
