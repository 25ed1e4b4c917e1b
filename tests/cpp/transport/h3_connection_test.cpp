// The HTTP/3 connection over in-memory QUIC: hostile peers in both roles,
// and a client and server talking to each other.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <random>
#include <set>

#include "transport/h3/h3_codec.h"
#include "transport/h3/h3_connection.h"
#include "transport/h3/qpack.h"
#include "transport/h3_fake_quic.h"

namespace tolvane::transport::h3 {
namespace {

using testing::FakeQuic;

// Short because the tables use it for stream types, lengths and ids alike: v(0x3f) is one byte,
// v(0x3fff) is 7f ff.
Bytes v(std::uint64_t x) {
  Bytes out;
  appendVarint(out, x);
  return out;
}
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Writes a correct length for whatever payload it gets, so a bad frame built with it is bad in its
// type or content. frameOf(0x21, str("g")) is 21 01 67.
Bytes frameOf(std::uint64_t type, const Bytes& payload) { return cat({v(type), v(payload.size()), payload}); }
Bytes settingsOf(const Settings& s) { return encodeSettingsFrame(s); }
// Takes ids and values alternately and checks nothing, which lets a case repeat an id or use a
// forbidden one. {0x33, 1} becomes the frame 04 02 33 01.
Bytes rawSettings(std::initializer_list<std::uint64_t> idsAndValues) {
  Bytes payload;
  for (auto x : idsAndValues) appendVarint(payload, x);
  return frameOf(frame::kSettings, payload);
}
Bytes headersOf(const HeaderList& h) { return frameOf(frame::kHeaders, encodeHeaderBlock(h)); }
Bytes status(int code) { return headersOf({{":status", std::to_string(code)}}); }
// Capsules travel inside DATA frames, so the value gets two headers: the capsule's type and
// length, then the frame's around them.
Bytes capsuleInData(std::uint64_t type, const Bytes& value) { return frameOf(frame::kData, cat({v(type), v(value.size()), value})); }
// Big-endian code followed by the raw reason. Unlike encodeCloseCapsule it neither shortens the
// reason nor checks its UTF-8, so cases can send what a correct peer would not.
Bytes closeValue(std::uint32_t code, std::string_view reason) {
  Bytes out{static_cast<std::uint8_t>(code >> 24), static_cast<std::uint8_t>(code >> 16),
            static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

// Enough for our client to send its CONNECT: extended CONNECT, datagrams and WebTransport are all
// switched on.
const Settings kServerSettings{{setting::kEnableConnectProtocol, 1}, {setting::kH3Datagram, 1},
                               {setting::kEnableWebTransport, 1}};
// Leaves out the CONNECT protocol setting, which our own client does not send either.
const Settings kClientSettings{{setting::kH3Datagram, 1}, {setting::kEnableWebTransport, 1}};

// A peer's stream: data, a FIN, or a reset.
struct Step {
  std::int64_t stream;
  Bytes data;
  bool fin = false;
  // When set, apply delivers just the reset; data and fin of the step are ignored.
  std::optional<std::uint64_t> reset = std::nullopt;
};

// Calls the connection's handlers directly, so the step takes no path through the fake transport.
void apply(H3Connection& h3, const Step& step) {
  if (step.reset) h3.onStreamReset(step.stream, *step.reset);
  else h3.onStreamData(step.stream, step.data, step.fin);
}

// Runs what is ready and returns without waiting. restart comes first because an io_context that
// ran out of work stays stopped, and poll would then do nothing.
void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Decodes what this side wrote on a request stream: the :status of its
// HEADERS, or 0 if none.
int writtenStatus(const Bytes& written) {
  struct Sink {
    int status = 0;
    // DATA and other frames may surround the response, so they are skipped rather than treated as
    // a failure.
    PayloadPolicy onStart(std::uint64_t type, std::uint64_t) {
      return type == frame::kHeaders ? PayloadPolicy::Buffer : PayloadPolicy::Skip;
    }
    bool onRecord(std::uint64_t, ByteView block) {
      auto decoded = decodeHeaderBlock(block, 4096);
      // A block that does not decode leaves status at 0, the same answer as no HEADERS at all.
      if (auto* h = std::get_if<HeaderList>(&decoded)) {
        if (auto s = findHeader(*h, ":status")) status = std::stoi(std::string(*s));
      }
      // The first HEADERS frame settles the answer, so reading stops there.
      return false;
    }
    bool onPiece(std::uint64_t, ByteView, bool) { return true; }
  } sink;
  TlvReader reader(4096);
  reader.feed(written, sink);
  return sink.status;
}

// ---- The client against a scripted server ----

class ClientHarness {
 public:
  // The target is in place before the handshake is reported, so the connection has it whenever it
  // writes the CONNECT. The handler is registered with the fake and the fake attached to the
  // connection, since calls go both ways.
  ClientHarness() {
    h3 = std::make_shared<H3Connection>(io.get_executor(), H3Options{});
    h3->setConnectTarget("relay.example:4433", "/link?x=1");
    quic.setHandler(h3);
    h3->attach(&quic);
    h3->onHandshakeCompleted();
  }
  // Draining after each step lets its effects settle before the next one, so a step acts like a
  // separate packet.
  void inject(const Step& step) {
    apply(*h3, step);
    drain(io);
  }
  // Stream 3 is the server's first unidirectional stream and stream 0 the client's first
  // bidirectional one, which carries the CONNECT. SETTINGS go first because the client sends no
  // CONNECT without them.
  void establish() {
    inject({3, cat({v(stream_type::kControl), settingsOf(kServerSettings)})});
    inject({0, status(200)});
    takeSession();
  }
  // Leaves session null unless the connect succeeded, so a test can call it at any point and then
  // look at session.
  void takeSession() {
    if (h3->outcome() == H3Connection::Outcome::Established) session = h3->takeClientSession();
  }

  // Declared before the objects that use it, so it is destroyed after them.
  asio::io_context io;
  // The flag is the role: false here for the client end, true in ServerHarness.
  FakeQuic quic{io, false};
  std::shared_ptr<H3Connection> h3;
  std::shared_ptr<H3Session> session;
};

// A client's unidirectional streams have ids 2, 6, 10 and so on. The constructor does not drain,
// so these three must have been written during onHandshakeCompleted itself.
TEST(H3Client, OpensCriticalStreamsAndSendsExtendedConnect) {
  ClientHarness c;
  // Control stream first with SETTINGS, then the two QPACK streams.
  ASSERT_EQ(c.quic.written.count(2), 1u);
  const Bytes& control = c.quic.written[2];
  ASSERT_FALSE(control.empty());
  // Stream type and frame type are both below 64 and take one byte each, which makes plain
  // indexing enough.
  EXPECT_EQ(control[0], stream_type::kControl);
  EXPECT_EQ(control[1], frame::kSettings);
  // Equality, not a prefix check: with no dynamic table in use, nothing but the stream type is
  // written on the two QPACK streams.
  EXPECT_EQ(c.quic.written[6], v(stream_type::kQpackEncoder));
  EXPECT_EQ(c.quic.written[10], v(stream_type::kQpackDecoder));
  EXPECT_EQ(c.quic.written.count(0), 0u) << "CONNECT before the server's SETTINGS";

  // The SETTINGS tell the client whether the server supports extended CONNECT, so their arrival is
  // what releases the request.
  c.inject({3, cat({v(stream_type::kControl), settingsOf(kServerSettings)})});
  ASSERT_EQ(c.quic.written.count(0), 1u);
  struct Sink {
    HeaderList headers;
    // Buffers any type, so an unexpected frame before the HEADERS would reach the check in
    // onRecord instead of passing unseen.
    PayloadPolicy onStart(std::uint64_t, std::uint64_t) { return PayloadPolicy::Buffer; }
    bool onRecord(std::uint64_t type, ByteView block) {
      EXPECT_EQ(type, frame::kHeaders);
      headers = std::get<HeaderList>(decodeHeaderBlock(block, 4096));
      return true;
    }
    bool onPiece(std::uint64_t, ByteView, bool) { return true; }
  } sink;
  TlvReader reader(4096);
  reader.feed(c.quic.written[0], sink);
  // The list is compared in order, which also pins the pseudo-headers ahead of the ordinary field.
  EXPECT_EQ(sink.headers, (HeaderList{{":method", "CONNECT"},
                                      {":protocol", "webtransport"},
                                      {":scheme", "https"},
                                      {":authority", "relay.example:4433"},
                                      {":path", "/link?x=1"},
                                      {"sec-webtransport-http3-draft02", "1"}}));
  EXPECT_FALSE(c.quic.finished.count(0)) << "the CONNECT stream stays open";
  c.inject({0, status(200)});
  EXPECT_EQ(c.h3->outcome(), H3Connection::Outcome::Established);
  c.takeSession();
  EXPECT_TRUE(c.session);
}

// The possible ends of a case, by how far the damage reaches: the session goes on; the whole QUIC
// connection closes with a code; an established session ends while the connection stays; or no
// session comes about.
enum class Expect { Ignored, ConnectionError, SessionEnded, ConnectFailed };

struct HostileServerCase {
  const char* name;
  // When false, the steps must bring the server's SETTINGS and response themselves, as far as the
  // case needs them.
  bool establishFirst;
  std::vector<Step> steps;
  Expect expect;
  std::uint64_t code = 0;           // ConnectionError
  std::string text = {};            // SessionEnded / ConnectFailed: part of the description
  std::optional<std::int64_t> stopped = std::nullopt;  // a stream we must have stopped or reset
};

class HostileServerTest : public ::testing::TestWithParam<HostileServerCase> {};

// Plays the steps, then judges the session, the connection and the stream named in stopped. That
// last check is separate from the switch, so it can be combined with any of the outcomes.
TEST_P(HostileServerTest, IsHandled) {
  const auto& tc = GetParam();
  ClientHarness c;
  if (tc.establishFirst) {
    c.establish();
    ASSERT_TRUE(c.session);
  }
  for (const auto& step : tc.steps) c.inject(step);
  // Cases that did not establish first may have done so through their steps; the session has to be
  // fetched before it can be examined.
  if (!c.session) c.takeSession();

  switch (tc.expect) {
    case Expect::Ignored: {
      EXPECT_FALSE(c.quic.closed) << "closed with " << errorName(c.quic.closeCode.value_or(0));
      ASSERT_TRUE(c.session) << c.h3->failure();
      EXPECT_FALSE(c.session->ended()) << c.session->ended()->description;
      // Still working: a datagram gets through.
      c.h3->onDatagram(cat({v(0), str("ping")}));
      EXPECT_EQ(c.session->tryReceiveDatagram(), str("ping"));
      // sendDatagram returns an error or nothing, so false means it was sent.
      EXPECT_FALSE(c.session->sendDatagram(str("pong")));
      break;
    }
    case Expect::ConnectionError:
      ASSERT_TRUE(c.quic.closeCode) << "connection not closed";
      // Comparing names instead of numbers makes a mismatch readable in the test output.
      EXPECT_EQ(errorName(*c.quic.closeCode), errorName(tc.code));
      EXPECT_TRUE(c.h3->isClosed());
      EXPECT_NE(c.h3->closeDescription().find(errorName(tc.code)), std::string::npos) << c.h3->closeDescription();
      // The same error must show wherever a user would look: in the reason the session ended or,
      // if there never was one, in a failed outcome.
      if (c.session) {
        ASSERT_TRUE(c.session->ended());
        EXPECT_NE(c.session->ended()->description.find(errorName(tc.code)), std::string::npos);
      } else {
        EXPECT_EQ(c.h3->outcome(), H3Connection::Outcome::Failed);
      }
      break;
    case Expect::SessionEnded:
      ASSERT_TRUE(c.session);
      ASSERT_TRUE(c.session->ended());
      EXPECT_NE(c.session->ended()->description.find(tc.text), std::string::npos) << c.session->ended()->description;
      EXPECT_FALSE(c.quic.closed) << "only the session ends";
      // A session that has ended refuses to send and reports room for 0 bytes, even though the
      // QUIC connection below is still open.
      EXPECT_EQ(c.session->sendDatagram(str("x")), SendError::NotConnected);
      EXPECT_EQ(c.session->maxDatagramPayload(), 0u);
      break;
    case Expect::ConnectFailed:
      EXPECT_EQ(c.h3->outcome(), H3Connection::Outcome::Failed);
      EXPECT_NE(c.h3->failure().find(tc.text), std::string::npos) << c.h3->failure();
      EXPECT_FALSE(c.session);
      break;
  }
  // Either signal tells the peer that we no longer read the stream, so the test accepts both.
  if (tc.stopped) {
    EXPECT_TRUE(c.quic.stopSent.count(*tc.stopped) || c.quic.resetSent.count(*tc.stopped))
        << "stream " << *tc.stopped << " neither stopped nor reset";
  }
}

// Writes the stream type once, followed by the frames. Later steps on the same stream must use
// bare frames, because a second type byte would be read as part of a frame.
Bytes control(std::initializer_list<Bytes> frames) {
  Bytes out = v(stream_type::kControl);
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}
// Built from kServerSettings at start-up, so it has to stay below it: objects in one source file
// are initialized from top to bottom.
const Step kSettingsStep{3, control({settingsOf(kServerSettings)})};
// A complete response frame, kept in one piece so that a case can cut it into bytes.
const Bytes kOk = status(200);

// A tail such as 0, {}, 7 means no code, no text, and stream 7 must be stopped. Stream type 7f ff
// split over two steps is the single varint 0x3fff. In the split close capsule, 68 43 is the type
// and 07 the length, 4 + 3; the code is spread over two DATA frames as 0 0 and 0 9, giving 9, and
// "abc" comes in a third. Capsule boundaries therefore need not match frame boundaries. Faults in
// framing or critical streams cost the connection, while a malformed close capsule costs just the
// session.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileServerTest,
    ::testing::Values(
        // Control stream
        HostileServerCase{"NoSettingsFirst", false, {{3, control({frameOf(frame::kGoaway, v(0))})}},
                          Expect::ConnectionError, error::kMissingSettings},
        HostileServerCase{"SettingsTwice", false,
                          {{3, control({settingsOf(kServerSettings), settingsOf(kServerSettings)})}},
                          Expect::ConnectionError, error::kFrameUnexpected},
        HostileServerCase{"ControlStreamClosed", true, {{3, {}, true}}, Expect::ConnectionError,
                          error::kClosedCriticalStream},
        HostileServerCase{"ControlStreamReset", true, {{3, {}, false, 0x10c}}, Expect::ConnectionError,
                          error::kClosedCriticalStream},
        HostileServerCase{"DataOnControl", true, {{3, frameOf(frame::kData, str("x"))}}, Expect::ConnectionError,
                          error::kFrameUnexpected},
        HostileServerCase{"HeadersOnControl", true, {{3, status(200)}}, Expect::ConnectionError,
                          error::kFrameUnexpected},
        HostileServerCase{"Http2FrameOnControl", true, {{3, frameOf(0x06, str("12345678"))}},
                          Expect::ConnectionError, error::kFrameUnexpected},
        HostileServerCase{"MaxPushIdFromServer", true, {{3, frameOf(frame::kMaxPushId, v(4))}},
                          Expect::ConnectionError, error::kFrameUnexpected},
        HostileServerCase{"MalformedGoaway", true, {{3, frameOf(frame::kGoaway, {})}}, Expect::ConnectionError,
                          error::kFrame},
        HostileServerCase{"DuplicateSetting", false, {{3, control({rawSettings({0x33, 1, 0x08, 1, 0x33, 1})})}},
                          Expect::ConnectionError, error::kSettings},
        HostileServerCase{"Http2Setting", false, {{3, control({rawSettings({0x33, 1, 0x04, 100})})}},
                          Expect::ConnectionError, error::kSettings},
        HostileServerCase{"TruncatedSettings", false, {{3, control({frameOf(frame::kSettings, {0x33})})}},
                          Expect::ConnectionError, error::kFrame},
        HostileServerCase{"OversizedSettings", false, {{3, control({frameOf(frame::kSettings, Bytes(20000, 0x21))})}},
                          Expect::ConnectionError, error::kExcessiveLoad},
        HostileServerCase{"GreaseAndUnknownFramesSkipped", true,
                          {{3, cat({frameOf(0x21, str("grease")), frameOf(0x1f * 3 + 0x21, {}), frameOf(0x3fff, str("?"))})}},
                          Expect::Ignored},
        HostileServerCase{"HugeUnknownFrameSkippedUnbuffered", true, {{3, frameOf(0x5f, Bytes(1 << 20, 7))}},
                          Expect::Ignored},
        HostileServerCase{"GreaseAndUnknownSettings", false,
                          {{3, control({rawSettings({0x08, 1, 0x33, 1, 0x21, 5, 0x1f * 9 + 0x21, 0, 0xabcdef, 3}),
                                        frameOf(0x21, {})})},
                           {0, status(200)}},
                          Expect::Ignored},
        HostileServerCase{"DraftSettingsOnly", false,
                          {{3, control({rawSettings({0x2b603742, 1, 0xffd277, 1})})}, {0, status(200)}},
                          Expect::Ignored},
        HostileServerCase{"GoawayLetsTheSessionRun", true, {{3, frameOf(frame::kGoaway, v(0))}}, Expect::Ignored},
        // Unidirectional streams
        HostileServerCase{"SecondControlStream", true, {{7, control({settingsOf(kServerSettings)})}},
                          Expect::ConnectionError, error::kStreamCreation},
        HostileServerCase{"EncoderStreamClosed", true, {{7, v(stream_type::kQpackEncoder)}, {7, {}, true}},
                          Expect::ConnectionError, error::kClosedCriticalStream},
        HostileServerCase{"DecoderStreamTwice", true,
                          {{7, v(stream_type::kQpackDecoder)}, {11, v(stream_type::kQpackDecoder)}},
                          Expect::ConnectionError, error::kStreamCreation},
        HostileServerCase{"PushStream", true, {{7, cat({v(stream_type::kPush), v(0)})}}, Expect::ConnectionError,
                          error::kId},
        HostileServerCase{"UnknownStreamType", true, {{7, cat({v(0x3f), str("junk")})}, {7, str("more"), true}},
                          Expect::Ignored, 0, {}, 7},
        HostileServerCase{"GreaseStreamType", true, {{7, cat({v(0x1f * 2 + 0x21), str("junk")})}}, Expect::Ignored,
                          0, {}, 7},
        HostileServerCase{"WebTransportUniStream", true, {{7, cat({v(stream_type::kWebTransportUni), v(0), str("x")})}},
                          Expect::Ignored, 0, {}, 7},
        HostileServerCase{"StreamTypeSplitAcrossPackets", true, {{7, {0x7f}}, {7, {0xff}}, {7, str("junk")}},
                          Expect::Ignored, 0, {}, 7},
        // Server-opened bidirectional streams
        HostileServerCase{"ServerBidiStream", true, {{1, status(200)}}, Expect::ConnectionError,
                          error::kStreamCreation},
        HostileServerCase{"WebTransportBidiStream", true, {{1, cat({v(stream_type::kWebTransportBidi), v(0), str("hi")})}},
                          Expect::Ignored, 0, {}, 1},
        // The CONNECT response
        HostileServerCase{"Refused404", false, {kSettingsStep, {0, status(404)}}, Expect::ConnectFailed, 0,
                          "refused with status 404"},
        HostileServerCase{"Refused300", false, {kSettingsStep, {0, status(300)}}, Expect::ConnectFailed, 0,
                          "refused with status 300"},
        HostileServerCase{"ResetBeforeResponse", false, {kSettingsStep, {0, {}, false, 0x10b}},
                          Expect::ConnectFailed, 0, "refused: CONNECT stream reset by server (code 0x10b)"},
        HostileServerCase{"FinBeforeResponse", false, {kSettingsStep, {0, {}, true}}, Expect::ConnectFailed, 0,
                          "without a response"},
        HostileServerCase{"NoWebTransportSettings", false, {{3, control({rawSettings({0x33, 1})})}},
                          Expect::ConnectFailed, 0, "does not support WebTransport"},
        HostileServerCase{"NoDatagramSettings", false, {{3, control({rawSettings({0x08, 1, 0x2b603742, 1})})}},
                          Expect::ConnectFailed, 0, "does not support HTTP datagrams"},
        HostileServerCase{"MissingStatus", false, {kSettingsStep, {0, headersOf({{"server", "x"}})}},
                          Expect::ConnectFailed, 0, "malformed CONNECT response"},
        HostileServerCase{"InterimThenOk", false, {kSettingsStep, {0, cat({status(103), status(200)})}},
                          Expect::Ignored},
        HostileServerCase{"ResponseSplitByteByByteIsFine", false,
                          {kSettingsStep, {0, {kOk[0]}}, {0, {kOk[1]}}, {0, Bytes(kOk.begin() + 2, kOk.end())}},
                          Expect::Ignored},
        HostileServerCase{"GreaseFrameBeforeResponse", false, {kSettingsStep, {0, cat({frameOf(0x21, str("g")), status(200)})}},
                          Expect::Ignored},
        HostileServerCase{"DataBeforeHeaders", false, {kSettingsStep, {0, frameOf(frame::kData, str("x"))}},
                          Expect::ConnectionError, error::kFrameUnexpected},
        HostileServerCase{"PushPromise", false, {kSettingsStep, {0, frameOf(frame::kPushPromise, cat({v(0), Bytes{0, 0}}))}},
                          Expect::ConnectionError, error::kId},
        HostileServerCase{"SettingsOnRequestStream", true, {{0, settingsOf(kServerSettings)}},
                          Expect::ConnectionError, error::kFrameUnexpected},
        HostileServerCase{"OversizedHeaderBlock", false,
                          {kSettingsStep, {0, headersOf({{":status", "200"}, {"x-big", std::string(20000, 'a')}})}},
                          Expect::ConnectionError, error::kExcessiveLoad},
        HostileServerCase{"DynamicTableReference", false, {kSettingsStep, {0, frameOf(frame::kHeaders, {0x02, 0x00, 0x80})}},
                          Expect::ConnectionError, error::kQpackDecompressionFailed},
        HostileServerCase{"GarbageHeaderBlock", false, {kSettingsStep, {0, frameOf(frame::kHeaders, {0x00, 0x00, 0xff, 0xff})}},
                          Expect::ConnectionError, error::kQpackDecompressionFailed},
        // Capsules and the end of the session
        HostileServerCase{"UnknownGreaseAndDrainCapsules", true,
                          {{0, cat({capsuleInData(0x17, str("unknown")), capsuleInData(0x29, Bytes(3000, 1)),
                                    capsuleInData(capsule::kDrainWebTransportSession, {})})}},
                          Expect::Ignored},
        HostileServerCase{"TrailersIgnored", true, {{0, headersOf({{"x-trailer", "1"}})}}, Expect::Ignored},
        HostileServerCase{"CloseCapsule", true, {{0, capsuleInData(capsule::kCloseWebTransportSession, closeValue(7, "bye"))}},
                          Expect::SessionEnded, 0, "session closed by peer: code 7, reason \"bye\""},
        HostileServerCase{"CloseReasonEscapedForLogs", true,
                          {{0, capsuleInData(capsule::kCloseWebTransportSession,
                                             closeValue(7, "a\n[x] forged\x1b[31m\xe2\x81\xa6\xc2\x85\\"))}},
                          Expect::SessionEnded, 0,
                          "session closed by peer: code 7, reason \"a\\x0a[x] forged\\x1b[31m\\u2066\\u0085\\x5c\""},
        HostileServerCase{"CloseCapsuleSplitOverDataFrames", true,
                          {{0, cat({frameOf(frame::kData, {0x68, 0x43, 0x07, 0, 0}), frameOf(frame::kData, {0, 9}),
                                    frameOf(frame::kData, str("abc"))})}},
                          Expect::SessionEnded, 0, "session closed by peer: code 9, reason \"abc\""},
        HostileServerCase{"CloseReasonTooLong", true,
                          {{0, capsuleInData(capsule::kCloseWebTransportSession, closeValue(1, std::string(1025, 'r')))}},
                          Expect::SessionEnded, 0, "malformed CLOSE_WEBTRANSPORT_SESSION"},
        HostileServerCase{"CloseReasonNotUtf8", true,
                          {{0, capsuleInData(capsule::kCloseWebTransportSession, cat({closeValue(1, ""), {0xff}}))}},
                          Expect::SessionEnded, 0, "malformed CLOSE_WEBTRANSPORT_SESSION"},
        HostileServerCase{"ConnectStreamFinished", true, {{0, {}, true}}, Expect::SessionEnded, 0,
                          "CONNECT stream finished by peer"},
        HostileServerCase{"ConnectStreamReset", true, {{0, {}, false, 0x10c}}, Expect::SessionEnded, 0,
                          "CONNECT stream reset by peer (code 0x10c)"},
        HostileServerCase{"FrameCutByFin", true, {{0, cat({v(frame::kData), v(10), str("abc")}), true}},
                          Expect::ConnectionError, error::kFrame}),
    [](const auto& info) { return std::string(info.param.name); });

// After the peer's close the client must also finish its own half of stream 0, or the stream would
// stay half open. An empty reason is valid here: the value is the four code bytes.
TEST(H3Client, CloseCapsuleIsAnsweredWithFin) {
  ClientHarness c;
  c.establish();
  c.inject({0, capsuleInData(capsule::kCloseWebTransportSession, closeValue(3, ""))});
  EXPECT_TRUE(c.quic.finished.count(0));
}

// A quarter stream id of 1 means stream 4, and 0x3fff means stream 65532; neither has a session.
// All five inputs are harmless to the connection, and just the last may reach the queue.
TEST(H3Client, DatagramsForOtherSessionsAreDropped) {
  ClientHarness c;
  c.establish();
  c.h3->onDatagram(cat({v(1), str("other session")}));
  c.h3->onDatagram(cat({v(0x3fff), str("far away")}));
  c.h3->onDatagram({});                 // not even a quarter stream id
  c.h3->onDatagram(Bytes{0x40});        // truncated quarter stream id
  c.h3->onDatagram(cat({v(0), str("")}));  // an empty datagram of ours
  // An empty datagram is still a datagram: the result holds zero bytes, unlike the empty optional
  // on the next line. Getting it first also shows that the four before it queued nothing.
  EXPECT_EQ(c.session->tryReceiveDatagram(), Bytes{});
  EXPECT_FALSE(c.session->tryReceiveDatagram());
  EXPECT_FALSE(c.quic.closed);
}

TEST(H3Client, TooManyPeerStreamsEndTheConnection) {
  ClientHarness c;
  // Read for the default maxPeerStreams; the harness builds its connection with the same defaults.
  H3Options options;
  c.establish();
  // Streams of unknown type that the peer never finishes.
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(options.maxPeerStreams) + 10 && !c.quic.closed; ++i) {
    // Ids 7, 11, 15 and so on are server unidirectional streams after control stream 3. Stopping
    // such a stream does not end it, so they add up until the limit is reached. The loop allows
    // ten extra and does not pin the exact stream that closes the connection.
    c.inject({7 + 4 * i, cat({v(0x3f), str("x")})});
  }
  ASSERT_TRUE(c.quic.closeCode);
  EXPECT_EQ(*c.quic.closeCode, error::kExcessiveLoad);
}

// Checks how each transport cause is worded in failure(): a fixed phrase for the timeout, the
// given description for the rejected certificate, and code, name and quoted reason for a close by
// the peer.
TEST(H3Client, QuicCloseBeforeTheSessionFailsTheConnect) {
  struct Case {
    quic::CloseInfo info;
    std::string expect;
  };
  quic::CloseInfo timeout;
  timeout.kind = quic::CloseInfo::Kind::HandshakeTimeout;
  quic::CloseInfo rejected;
  rejected.kind = quic::CloseInfo::Kind::HandshakeFailed;
  rejected.description = "certificate rejected: validity period longer than 14 days";
  quic::CloseInfo peer;
  peer.kind = quic::CloseInfo::Kind::PeerClosed;
  peer.isApplicationError = true;
  peer.errorCode = 0x10b;
  peer.reason = "busy";
  for (const auto& c : {Case{timeout, "handshake timed out"},
                        Case{rejected, "certificate rejected: validity period longer than 14 days"},
                        Case{peer, "connection closed by peer: code 0x10b (H3_REQUEST_REJECTED), reason \"busy\""}}) {
    // No SETTINGS have arrived in a fresh harness, so each close finds the CONNECT still unsent
    // and has to fail it.
    ClientHarness h;
    h.quic.closeFromTransport(c.info);
    EXPECT_EQ(h.h3->outcome(), H3Connection::Outcome::Failed);
    EXPECT_EQ(h.h3->failure(), c.expect);
  }
}

// ---- The server against a scripted client ----

class ServerHarness {
 public:
  // onSession is set before the handshake is reported, so no session can be announced without a
  // receiver. The harness stores each one, because releasing a server session closes it and a 200
  // would be followed at once by a close capsule.
  explicit ServerHarness(H3Options options = serverOptions()) {
    h3 = std::make_shared<H3Connection>(io.get_executor(), options);
    quic.setHandler(h3);
    h3->attach(&quic);
    h3->onSession = [this](std::shared_ptr<H3Session> s) { sessions.push_back(std::move(s)); };
    h3->onHandshakeCompleted();
  }
  static H3Options serverOptions() {
    H3Options o;
    o.isServer = true;
    return o;
  }
  // Works like the client harness: one step, then all work that became ready.
  void inject(const Step& step) {
    apply(*h3, step);
    drain(io);
  }
  asio::io_context io;
  FakeQuic quic{io, true};
  std::shared_ptr<H3Connection> h3;
  // In order of establishment; it still holds sessions that have ended.
  std::vector<std::shared_ptr<H3Session>> sessions;
};

// An empty path leaves the :path field out altogether instead of sending it empty, which is what
// the MissingPath case needs.
HeaderList connectRequest(std::string protocol = "webtransport", std::string path = "/link") {
  HeaderList h{{":method", "CONNECT"}, {":protocol", protocol}, {":scheme", "https"}, {":authority", "relay:4433"}};
  if (!path.empty()) h.push_back({":path", path});
  return h;
}
// Stream 2 is the client's first unidirectional stream, the counterpart of stream 3 in the
// server's step.
const Step kClientSettingsStep{2, control({settingsOf(kClientSettings)})};

struct HostileClientCase {
  const char* name;
  std::vector<Step> steps;
  int status;                  // our answer on stream 0 (0: none)
  bool fin;                    // and whether it ended the stream
  std::size_t sessions;        // sessions established
  // 0 also means that the connection must still be open at the end.
  std::uint64_t closeCode = 0; // connection error, if any
  std::optional<std::int64_t> stopped = std::nullopt;
};

class HostileClientTest : public ::testing::TestWithParam<HostileClientCase> {};

// All checks on the answer look at stream 0, so each case has to put its main request there.
TEST_P(HostileClientTest, IsHandled) {
  const auto& tc = GetParam();
  ServerHarness s;
  for (const auto& step : tc.steps) s.inject(step);
  // If nothing was written, operator[] adds an empty entry, and writtenStatus turns that into 0,
  // the value the tables use for no answer.
  EXPECT_EQ(writtenStatus(s.quic.written[0]), tc.status);
  EXPECT_EQ(s.quic.finished.count(0) == 1, tc.fin);
  EXPECT_EQ(s.sessions.size(), tc.sessions);
  if (tc.closeCode) {
    ASSERT_TRUE(s.quic.closeCode);
    EXPECT_EQ(errorName(*s.quic.closeCode), errorName(tc.closeCode));
  } else {
    // The code is printed on failure, since a bare "closed" would not tell which rule was hit.
    EXPECT_FALSE(s.quic.closed) << errorName(s.quic.closeCode.value_or(0));
  }
  if (tc.stopped) {
    EXPECT_TRUE(s.quic.stopSent.count(*tc.stopped) || s.quic.resetSent.count(*tc.stopped));
  }
}

// Unsuitable requests get an HTTP answer and a FIN, while broken framing closes the connection
// with no answer, hence status 0. A WebTransport request without :path is 400; other requests are
// 404. ClassicConnect ends in 0, 0: no connection error, and stream 0 itself must be stopped
// because the client has not finished it. ChromiumLike sends a capsule of type 0x1f * 5 + 0x21 =
// 188 together with the request, so bytes following the HEADERS must not be lost or misread.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileClientTest,
    ::testing::Values(
        HostileClientCase{"ExtendedConnect", {kClientSettingsStep, {0, headersOf(connectRequest())}}, 200, false, 1},
        HostileClientCase{"NewerUpgradeToken", {kClientSettingsStep, {0, headersOf(connectRequest("webtransport-h3"))}},
                          200, false, 1},
        HostileClientCase{"PlainGet",
                          {kClientSettingsStep,
                           {0, headersOf({{":method", "GET"}, {":scheme", "https"}, {":authority", "r"}, {":path", "/"}}), true}},
                          404, true, 0},
        HostileClientCase{"ClassicConnect",
                          {kClientSettingsStep, {0, headersOf({{":method", "CONNECT"}, {":authority", "r:1"}})}}, 404,
                          true, 0, 0, 0},
        HostileClientCase{"OtherProtocol", {kClientSettingsStep, {0, headersOf(connectRequest("websocket"))}}, 404, true, 0},
        HostileClientCase{"MissingPath", {kClientSettingsStep, {0, headersOf(connectRequest("webtransport", ""))}}, 400,
                          true, 0},
        HostileClientCase{"RequestBeforeSettings", {{0, headersOf(connectRequest())}, kClientSettingsStep}, 200, false, 1},
        HostileClientCase{"ChromiumLike",
                          {{2, control({rawSettings({0x33, 1, 0x2b603742, 1, 0x1f * 11 + 0x21, 77})})},
                           {0, cat({headersOf({{":method", "CONNECT"},
                                               {":protocol", "webtransport"},
                                               {":scheme", "https"},
                                               {":authority", "127.0.0.1:4433"},
                                               {":path", "/"},
                                               {"origin", "http://127.0.0.1:8080"},
                                               {"sec-webtransport-http3-draft02", "1"}}),
                                    capsuleInData(0x1f * 5 + 0x21, str("grease"))})}},
                          200, false, 1},
        HostileClientCase{"WebTransportBidiStream",
                          {kClientSettingsStep, {0, headersOf(connectRequest())}, {4, cat({v(0x41), v(0), str("x")})}},
                          200, false, 1, 0, 4},
        HostileClientCase{"PushStreamFromClient", {kClientSettingsStep, {6, v(stream_type::kPush)}}, 0, false, 0,
                          error::kStreamCreation},
        HostileClientCase{"DataBeforeHeaders", {kClientSettingsStep, {0, frameOf(frame::kData, str("x"))}}, 0, false, 0,
                          error::kFrameUnexpected},
        HostileClientCase{"OversizedRequestHeaders",
                          {kClientSettingsStep, {0, headersOf({{":method", "GET"}, {"x", std::string(20000, 'x')}})}},
                          0, false, 0, error::kExcessiveLoad},
        HostileClientCase{"MaxPushIdIsFineFromAClient",
                          {{2, control({settingsOf(kClientSettings), frameOf(frame::kMaxPushId, v(8))})},
                           {0, headersOf(connectRequest())}},
                          200, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The request is held, not refused: the same HEADERS, sent once, get their 200 as soon as the
// SETTINGS are in. Before that the server cannot know what the client supports.
TEST(H3Server, AnswersNothingBeforeTheClientsSettings) {
  ServerHarness s;
  s.inject({0, headersOf(connectRequest())});
  EXPECT_EQ(writtenStatus(s.quic.written[0]), 0);
  s.inject(kClientSettingsStep);
  EXPECT_EQ(writtenStatus(s.quic.written[0]), 200);
}

TEST(H3Server, BoundsSessionsPerConnection) {
  H3Options options = ServerHarness::serverOptions();
  options.maxSessions = 2;
  ServerHarness s(options);
  s.inject(kClientSettingsStep);
  // Client bidirectional streams are numbered in steps of four, so these are its first three
  // requests. The third exceeds the limit of 2 and is answered with 429, which leaves the
  // connection and the other two sessions alone.
  for (std::int64_t id : {0, 4, 8}) s.inject({id, headersOf(connectRequest())});
  EXPECT_EQ(writtenStatus(s.quic.written[0]), 200);
  EXPECT_EQ(writtenStatus(s.quic.written[4]), 200);
  EXPECT_EQ(writtenStatus(s.quic.written[8]), 429);
  EXPECT_EQ(s.sessions.size(), 2u);
  // The bound is on live sessions: once one ends, another may open.
  s.inject({0, capsuleInData(capsule::kCloseWebTransportSession, closeValue(0, ""))});
  // The harness still holds the ended session, so the freed place must come from the session's end
  // and not from its destruction.
  s.inject({12, headersOf(connectRequest())});
  EXPECT_EQ(writtenStatus(s.quic.written[12]), 200);
}

TEST(H3Server, ClientCloseCapsuleEndsTheSession) {
  ServerHarness s;
  s.inject(kClientSettingsStep);
  s.inject({0, headersOf(connectRequest())});
  ASSERT_EQ(s.sessions.size(), 1u);
  // Both come from the request's :path and :authority fields and stay readable for the session's
  // user.
  EXPECT_EQ(s.sessions[0]->path(), "/link");
  EXPECT_EQ(s.sessions[0]->authority(), "relay:4433");
  s.inject({0, capsuleInData(capsule::kCloseWebTransportSession, closeValue(0, "page closed"))});
  ASSERT_TRUE(s.sessions[0]->ended());
  EXPECT_EQ(s.sessions[0]->ended()->description, "session closed by peer: code 0, reason \"page closed\"");
  // The server, too, answers a close capsule by finishing its half of the CONNECT stream.
  EXPECT_TRUE(s.quic.finished.count(0));
}

// ---- Client and server over linked fakes ----

class Pair : public ::testing::Test {
 protected:
  void SetUp() override { start(H3Options{}); }
  // Connects both ends and leaves one established session on each. A failed ASSERT returns from
  // here to SetUp, and GoogleTest then skips the test body, so tests can use the sessions without
  // checking them.
  void start(H3Options clientOptions) {
    // Linking comes before either connection starts, so that the first control streams already
    // reach the other side.
    FakeQuic::link(clientQuic, serverQuic);
    H3Options serverOptions = clientOptions;
    serverOptions.isServer = true;
    client = std::make_shared<H3Connection>(io.get_executor(), clientOptions);
    server = std::make_shared<H3Connection>(io.get_executor(), serverOptions);
    client->setConnectTarget("relay:4433", "/link");
    // Holding the sessions here keeps them open; ReleasingAServerSessionClosesItOnly empties the
    // vector to close one.
    server->onSession = [this](std::shared_ptr<H3Session> s) { serverSessions.push_back(std::move(s)); };
    clientQuic.setHandler(client);
    serverQuic.setHandler(server);
    client->attach(&clientQuic);
    server->attach(&serverQuic);
    client->onHandshakeCompleted();
    server->onHandshakeCompleted();
    // One drain carries the whole exchange: SETTINGS both ways, the CONNECT and its 200, each of
    // which triggers the next.
    drain(io);
    ASSERT_EQ(client->outcome(), H3Connection::Outcome::Established) << client->failure();
    session = client->takeClientSession();
    ASSERT_TRUE(session);
    ASSERT_EQ(serverSessions.size(), 1u);
  }
  asio::io_context io;
  FakeQuic clientQuic{io, false};
  FakeQuic serverQuic{io, true};
  // Tests drop these references one by one to see what keeps a connection alive.
  std::shared_ptr<H3Connection> client;
  std::shared_ptr<H3Connection> server;
  std::shared_ptr<H3Session> session;
  std::vector<std::shared_ptr<H3Session>> serverSessions;
};

TEST_F(Pair, DatagramsBothWaysCarryTheQuarterStreamId) {
  ServerSession& peer = *serverSessions[0];
  // Covers an empty payload and one of 951 bytes. The fill byte is the size cut to eight bits, so
  // 951 = 0x3b7 fills with b7 and differs from the smaller sizes.
  for (std::size_t size : {0u, 1u, 64u, 951u}) {
    Bytes payload(size, static_cast<std::uint8_t>(size));
    ASSERT_FALSE(session->sendDatagram(payload));
    ASSERT_FALSE(peer.sendDatagram(payload));
    drain(io);
    EXPECT_EQ(peer.tryReceiveDatagram(), payload);
    EXPECT_EQ(session->tryReceiveDatagram(), payload);
  }
  EXPECT_EQ(clientQuic.datagrams.back()[0], 0) << "quarter stream id of stream 0";
  // Stream 0 has quarter stream id 0, a single byte, so 951 bytes of payload make 952 on the wire.
  EXPECT_EQ(clientQuic.datagrams.back().size(), 951u + 1);
}

// The limit is read afresh each time and not stored at set-up. One byte goes to the quarter stream
// id: 1000 - 1 = 999 still fits and 1000 does not.
TEST_F(Pair, SizeLimitFollowsTheQuicLimit) {
  clientQuic.maxDatagram = 1000;
  EXPECT_EQ(session->maxDatagramPayload(), 999u);
  EXPECT_FALSE(session->sendDatagram(Bytes(999)));
  EXPECT_EQ(session->sendDatagram(Bytes(1000)), SendError::TooLarge);
  EXPECT_STREQ(describe(*session->sendDatagram(Bytes(1000))), "datagram payload too large");
  // Zero means that the peer takes no datagrams. This has its own error, and the payload limit has
  // to be 0 rather than 0 - 1 wrapped around to a huge number.
  clientQuic.maxDatagram = 0;
  EXPECT_EQ(session->sendDatagram(Bytes(1)), SendError::PeerNoDatagrams);
  EXPECT_EQ(session->maxDatagramPayload(), 0u);
}

// After one close both sides count as ended and both refuse to send, whichever side started it.
TEST_F(Pair, ServerCloseReachesTheClientWithCodeAndReason) {
  serverSessions[0]->close(42, "relay shutting down");
  drain(io);
  ASSERT_TRUE(session->ended());
  EXPECT_EQ(session->ended()->description, "session closed by peer: code 42, reason \"relay shutting down\"");
  ASSERT_TRUE(serverSessions[0]->ended());
  EXPECT_EQ(session->sendDatagram(str("late")), SendError::NotConnected);
  EXPECT_EQ(serverSessions[0]->sendDatagram(str("late")), SendError::NotConnected);
  EXPECT_STREQ(describe(SendError::NotConnected), "not connected");
}

// Found by fuzzing: the description of a local close quoted the reason as it
// was given, control characters included.
TEST_F(Pair, BothEndsDescribeACloseReasonEscaped) {
  serverSessions[0]->close(3, "bye\n\x1b[2J\xe2\x80\xae");
  drain(io);
  ASSERT_TRUE(serverSessions[0]->ended());
  EXPECT_EQ(serverSessions[0]->ended()->description, "session closed by this side: code 3, reason \"bye\\x0a\\x1b[2J\\u202e\"");
  ASSERT_TRUE(session->ended());
  EXPECT_EQ(session->ended()->description, "session closed by peer: code 3, reason \"bye\\x0a\\x1b[2J\\u202e\"");
}

// On the client the session is the user's hold on the connection: letting go of it closes QUIC
// with kNoError, which in turn ends the server's session.
TEST_F(Pair, ReleasingTheClientSessionClosesEverything) {
  std::weak_ptr<H3Connection> weakClient = client;
  // Goes before the session, so that the release of the session and not of this pointer has to
  // cause the close.
  client.reset();
  session.reset();
  drain(io);
  EXPECT_TRUE(clientQuic.closed);
  EXPECT_EQ(clientQuic.closeCode, error::kNoError);
  ASSERT_TRUE(serverSessions[0]->ended());
  // Drops the fake's own handler as well. If the weak pointer is still alive after that, something
  // inside the connection refers back to it.
  clientQuic.handler.reset();
  EXPECT_TRUE(weakClient.expired()) << "a reference cycle keeps the client connection";
}

// The counterpart for a server, where several sessions can share a connection: the client sees an
// ordinary close with code 0 and no reason, and the connection stays open.
TEST_F(Pair, ReleasingAServerSessionClosesItOnly) {
  serverSessions.clear();
  drain(io);
  ASSERT_TRUE(session->ended());
  EXPECT_EQ(session->ended()->description, "session closed by peer: code 0, reason \"\"");
  EXPECT_FALSE(clientQuic.closed);
}

// Closes each fake separately with its own cause, so each side has to report what its own
// transport said. No drain is needed, which shows that the sessions end within the call.
TEST_F(Pair, QuicCloseEndsSessionsWithItsCause) {
  quic::CloseInfo idle;
  idle.kind = quic::CloseInfo::Kind::IdleTimeout;
  clientQuic.closeFromTransport(idle);
  ASSERT_TRUE(session->ended());
  EXPECT_EQ(session->ended()->description, "idle timeout");
  quic::CloseInfo peer;
  peer.kind = quic::CloseInfo::Kind::PeerClosed;
  peer.errorCode = 0x0a;
  serverQuic.closeFromTransport(peer);
  ASSERT_TRUE(serverSessions[0]->ended());
  EXPECT_EQ(serverSessions[0]->ended()->description, "connection closed by peer: code 0xa");
}

// Ending a session stops sending but does not empty the receive queue. A reader that looks at
// ended() first would otherwise miss data that arrived before the close.
TEST_F(Pair, BufferedDatagramsSurviveTheEnd) {
  ASSERT_FALSE(serverSessions[0]->sendDatagram(str("one")));
  ASSERT_FALSE(serverSessions[0]->sendDatagram(str("two")));
  drain(io);
  serverSessions[0]->close(1, "");
  drain(io);
  ASSERT_TRUE(session->ended());
  EXPECT_EQ(session->tryReceiveDatagram(), str("one"));
  EXPECT_EQ(session->tryReceiveDatagram(), str("two"));
  EXPECT_FALSE(session->tryReceiveDatagram());
}

TEST(H3PairBounds, ReceiveQueueDropsTheOldest) {
  ClientHarness c;
  H3Options options;
  c.establish();
  // Three more than the queue holds, each carrying its index as payload. If the oldest go first,
  // 0, 1 and 2 are dropped and 3 is at the front.
  const std::size_t total = options.maxQueuedDatagrams + 3;
  for (std::size_t i = 0; i < total; ++i) {
    Bytes d = v(0);
    appendVarint(d, i);
    c.h3->onDatagram(d);
  }
  EXPECT_EQ(c.session->droppedDatagrams(), 3u);
  std::size_t received = 0;
  std::uint64_t first = 0;
  // Empties the queue; just the first payload is decoded, as it alone tells which end was dropped.
  while (auto d = c.session->tryReceiveDatagram()) {
    if (received == 0) first = readVarint(*d)->value;
    ++received;
  }
  EXPECT_EQ(received, options.maxQueuedDatagrams);
  EXPECT_EQ(first, 3u);
}

TEST(H3PairBounds, ReceiveQueueIsBoundedInBytes) {
  ClientHarness c;
  c.establish();
  const Bytes big = cat({v(0), Bytes(60000, 1)});
  // The division gives how many 60000-byte payloads fit within the byte limit; five more must
  // overflow it.
  const std::size_t count = (H3Options{}.maxQueuedBytes / 60000) + 5;
  for (std::size_t i = 0; i < count; ++i) c.h3->onDatagram(big);
  std::size_t bytes = 0;
  std::size_t received = 0;
  while (auto d = c.session->tryReceiveDatagram()) {
    bytes += d->size();
    ++received;
  }
  EXPECT_LE(bytes, H3Options{}.maxQueuedBytes);
  EXPECT_GT(received, 0u);
  // Received and dropped must add up to what was sent, so no datagram may vanish without being
  // counted.
  EXPECT_EQ(c.session->droppedDatagrams(), count - received);
}

using namespace asio::experimental::awaitable_operators;

using Wait = std::function<asio::awaitable<void>()>;

// Runs `wait` and raises `woke` once it completes.
void spawnWait(asio::io_context& io, Wait wait, bool& woke) {
  asio::co_spawn(
      io,
      [wait = std::move(wait), &woke]() -> asio::awaitable<void> {
        co_await wait();
        woke = true;
      },
      asio::detached);
}

// Races `wait` against `other`, a timer that fires only when cancelled, as the
// session loop does with its other sources; `winner` becomes the index of the
// one that completed: 0 for the wait, 1 for the timer, which abandons the wait.
void spawnRace(asio::io_context& io, Wait wait, asio::steady_timer& other, int& winner) {
  asio::co_spawn(
      io,
      [wait = std::move(wait), &other, &winner]() -> asio::awaitable<void> {
        auto result = co_await (wait() || other.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        winner = static_cast<int>(result.index());
      },
      asio::detached);
}

TEST_F(Pair, AbandonedWaitLosesNothing) {
  // The session loop abandons a pending wait whenever another source wins.
  asio::steady_timer other(io, asio::steady_timer::time_point::max());
  int outcome = -1;
  spawnRace(io, [&] { return session->waitReceivable(); }, other, outcome);
  drain(io);
  EXPECT_EQ(outcome, -1) << "nothing is receivable yet";
  other.cancel();  // the other source fires
  drain(io);
  EXPECT_EQ(outcome, 1);
  ASSERT_FALSE(serverSessions[0]->sendDatagram(str("after")));
  drain(io);
  EXPECT_EQ(session->tryReceiveDatagram(), str("after"));

  // A new wait still works and completes on arrival.
  bool woke = false;
  spawnWait(io, [&] { return session->waitReceivable(); }, woke);
  drain(io);
  EXPECT_FALSE(woke);
  ASSERT_FALSE(serverSessions[0]->sendDatagram(str("wake")));
  drain(io);
  EXPECT_TRUE(woke);
  EXPECT_EQ(session->tryReceiveDatagram(), str("wake"));
}

// Closes the session while a receive is pending. The reader has to be resumed with SessionEnded;
// if arrivals alone woke it, it would hang for good.
TEST_F(Pair, WaitCompletesWhenTheSessionEnds) {
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The result is a variant, so the caller can tell the end of the session from a datagram
        // without an exception.
        auto result = co_await receiveDatagram(*session);
        woke = std::holds_alternative<SessionEnded>(result);
      },
      asio::detached);
  drain(io);
  EXPECT_FALSE(woke);
  serverSessions[0]->close(5, "done");
  drain(io);
  EXPECT_TRUE(woke);
}

TEST_F(Pair, SendableFollowsTheQuicQueue) {
  EXPECT_TRUE(session->canSendDatagram());
  clientQuic.datagramRoom = false;
  EXPECT_FALSE(session->canSendDatagram());

  // An abandoned wait leaves nothing behind that a later wake-up trips on.
  asio::steady_timer other(io, asio::steady_timer::time_point::max());
  int outcome = -1;
  spawnRace(io, [&] { return session->waitSendable(); }, other, outcome);
  drain(io);
  EXPECT_EQ(outcome, -1);
  other.cancel();
  drain(io);
  EXPECT_EQ(outcome, 1);

  bool woke = false;
  spawnWait(io, [&] { return session->waitSendable(); }, woke);
  drain(io);
  EXPECT_FALSE(woke);
  clientQuic.datagramRoom = true;
  client->onDatagramsWritable();
  drain(io);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(session->canSendDatagram());
}

TEST_F(Pair, EndedSessionIsSendableSoTheSendReportsWhy) {
  clientQuic.datagramRoom = false;
  bool woke = false;
  spawnWait(io, [&] { return session->waitSendable(); }, woke);
  drain(io);
  EXPECT_FALSE(woke);
  serverSessions[0]->close(5, "done");
  drain(io);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(session->canSendDatagram());
  EXPECT_EQ(session->sendDatagram(str("late")), SendError::NotConnected);
}

}  // namespace
}  // namespace tolvane::transport::h3

namespace tolvane::transport::h3 {
namespace {

// Seeded random input on every kind of stream, in both roles: the connection
// may end, but only with an HTTP/3 or QPACK code, never by crashing.
class H3RandomInput : public ::testing::TestWithParam<bool> {};

TEST_P(H3RandomInput, EndsOnlyWithProtocolCodes) {
  const bool server = GetParam();
  // A fixed seed per role makes a failing run repeatable. The generator is shared by all rounds,
  // so a late round needs the ones before it to get the same input.
  std::mt19937 random(server ? 20261222 : 4433);
  // Frame and capsule types worth hitting, besides random ones.
  const std::vector<std::uint64_t> types{0x00, 0x01, 0x03, 0x04, 0x05, 0x07, 0x0d, 0x02, 0x21, 0x41, 0x54, 0x2843, 0x78ae};
  // Gives a number from 0 to n - 1. n must not be 0, since the remainder would be undefined; this
  // is why the truncation below passes the size plus one.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto randomBytes = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  };
  auto randomFrame = [&]() {
    // About one type in three is random below 0x100; the rest come from the list. Payloads are
    // chosen independently, so a valid header block may sit in a SETTINGS frame and the other way
    // round.
    const std::uint64_t type = pick(3) == 0 ? random() % 0x100 : types[pick(types.size())];
    Bytes payload;
    switch (pick(4)) {
      case 0: payload = randomBytes(pick(40)); break;
      case 1: payload = capsuleInData(types[pick(types.size())], randomBytes(pick(20))); break;
      case 2: payload = encodeHeaderBlock({{":status", "200"}, {":method", "CONNECT"}, {":protocol", "webtransport"}}); break;
      default: payload = settingsOf(kServerSettings); break;
    }
    Bytes out = frameOf(type, payload);
    // Cuts about one frame in five to anything from zero bytes to its full length. The frame's
    // length field still promises the rest, so the next bytes on that stream are taken as its
    // payload.
    if (pick(5) == 0) out.resize(pick(out.size() + 1));  // truncated
    return out;
  };
  // Stream ids the peer would use: for a client 1 and 5 are server bidirectional, 3, 7 and 11
  // server unidirectional, and 0 is its own CONNECT. For a server 0, 4 and 8 are requests and 2, 6
  // and 10 unidirectional.
  const std::vector<std::int64_t> clientStreams{1, 3, 5, 7, 11, 0};
  const std::vector<std::int64_t> serverStreams{0, 2, 4, 6, 10, 8};
  // Codes that count as a proper end. A close with another code fails the test even though nothing
  // crashed.
  const std::set<std::uint64_t> allowed{error::kNoError, error::kGeneralProtocol, error::kStreamCreation,
                                        error::kClosedCriticalStream, error::kFrameUnexpected, error::kFrame,
                                        error::kExcessiveLoad, error::kId, error::kSettings, error::kMissingSettings,
                                        error::kMessage, error::kQpackDecompressionFailed};
  for (int round = 0; round < 400; ++round) {
    // Each round gets its own connection and event loop, so damage from one round cannot carry
    // over into the next.
    asio::io_context io;
    FakeQuic quic(io, server);
    H3Options options;
    options.isServer = server;
    auto h3 = std::make_shared<H3Connection>(io.get_executor(), options);
    std::vector<std::shared_ptr<H3Session>> sessions;
    // Keeps server sessions open during the round; dropping them here would close each one as soon
    // as it was established.
    h3->onSession = [&](std::shared_ptr<H3Session> s) { sessions.push_back(std::move(s)); };
    if (!server) h3->setConnectTarget("r", "/");
    quic.setHandler(h3);
    h3->attach(&quic);
    h3->onHandshakeCompleted();
    const auto& streams = server ? serverStreams : clientStreams;
    // Usually a valid start, so later input reaches deeper states.
    if (pick(4) != 0) {
      // SETTINGS first and then the response or request, the order that gives an established
      // session in both roles. The other quarter of the rounds starts with random input on an
      // untouched connection.
      h3->onStreamData(server ? 2 : 3, control({settingsOf(server ? kClientSettings : kServerSettings)}), false);
      if (!server) h3->onStreamData(0, status(200), false);
      else h3->onStreamData(0, headersOf(connectRequest()), false);
    }
    // One to eight steps, ending early once the connection is closed, as a real transport would
    // deliver nothing more.
    for (int step = 0, steps = 1 + static_cast<int>(pick(8)); step < steps && !quic.closed; ++step) {
      const std::int64_t id = streams[pick(streams.size())];
      // Resets, stop requests and datagrams get one case in six each. The default takes two of the
      // six values, so plain frames are the most frequent input.
      switch (pick(6)) {
        case 0: h3->onStreamReset(id, random()); break;
        case 1: h3->onStopSending(id, random()); break;
        case 2: h3->onDatagram(randomBytes(pick(10))); break;
        // The extra varint below 0x60 in front can act as the type of a new unidirectional stream,
        // which brings the input to the different stream handlers instead of failing at the type.
        case 3: h3->onStreamData(id, cat({v(pick(0x60)), randomFrame()}), pick(4) == 0); break;
        default: h3->onStreamData(id, randomFrame(), pick(6) == 0); break;
      }
      drain(io);
    }
    // Yields nothing on a server or when the connect did not succeed, hence the check before
    // storing it.
    if (auto taken = h3->takeClientSession()) sessions.push_back(std::move(taken));
    // Many rounds leave the connection open, which is fine too; just an actual close code is
    // judged.
    if (quic.closeCode) {
      EXPECT_TRUE(allowed.count(*quic.closeCode)) << "round " << round << ": " << errorName(*quic.closeCode);
    }
    for (auto& s : sessions) {
      // Sending and closing must also work on sessions that the input has already ended, so the
      // results are not examined. The drain afterwards runs what close left pending while the
      // connection and the fake still exist.
      s->sendDatagram(str("x"));
      s->close(0, "");
    }
    drain(io);
  }
}

// The flag becomes the test name and also selects the seed, the stream ids and the valid start.
INSTANTIATE_TEST_SUITE_P(Roles, H3RandomInput, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Server") : std::string("Client"); });

}  // namespace
}  // namespace tolvane::transport::h3
