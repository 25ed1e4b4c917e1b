#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>

#include "transport/quic_fixture.h"

namespace tolvane::transport::quic::testing {
namespace {

using namespace std::chrono_literals;

class QuicConnectionTest : public QuicLoopbackTest {
 protected:
  void SetUp() override {
    certificate_ = makeCertificate();
    startServer(certificate_);
  }
  tls::GeneratedCertificate certificate_;
};

TEST_F(QuicConnectionTest, EchoesBidiStreamAndDatagram) {
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client)) << (client.recorder->closed ? client.recorder->closed->description : "timeout");
  EXPECT_TRUE(client.connection->isEstablished());
  EXPECT_EQ(server_->connectionCount(), 1u);

  auto stream = client.connection->openBidiStream();
  ASSERT_TRUE(stream.has_value());
  // Larger than one packet and than a send chunk, to exercise reassembly
  // and retransmission buffers.
  const Bytes payload = patternBytes(300 * 1024, 1);
  client.connection->writeStream(*stream, ByteView(payload).first(1000), false);
  client.connection->writeStream(*stream, ByteView(payload).subspan(1000), true);
  const Bytes datagram = patternBytes(900, 2);
  EXPECT_FALSE(client.connection->sendDatagram(datagram).has_value());

  ASSERT_TRUE(runUntil([&] {
    return client.recorder->fins.count(*stream) == 1 && !client.recorder->datagrams.empty();
  })) << "echoed " << client.recorder->streams[*stream].size() << " datagrams " << client.recorder->datagrams.size()
      << " server got " << (serverRecorders_.empty() ? 0 : serverRecorders_[0]->streams[*stream].size())
      << " closed: " << (client.recorder->closed ? client.recorder->closed->description : "no");
  EXPECT_EQ(client.recorder->streams[*stream].size(), payload.size());
  EXPECT_EQ(client.recorder->streams[*stream], payload);
  EXPECT_EQ(client.recorder->datagrams.front(), datagram);
  ASSERT_EQ(serverRecorders_.size(), 1u);
  EXPECT_TRUE(serverRecorders_[0]->handshakeCompleted);
  EXPECT_EQ(serverRecorders_[0]->streams[*stream], payload);
}

// A server may open and write streams once its 1-RTT keys are in place,
// before its handshake completes: what it writes then reaches the client
// (0.5-RTT data, sent with the handshake's reply).
TEST_F(QuicConnectionTest, AServerWritesStreamsBeforeItsHandshakeCompletes) {
  configureServerRecorder_ = [](Recorder& recorder) {
    recorder.afterEarlyStreamsAllowed = [&recorder] {
      auto connection = recorder.connection.lock();
      ASSERT_TRUE(connection);
      EXPECT_FALSE(connection->isEstablished());
      const auto id = connection->openUniStream();
      ASSERT_TRUE(id);
      connection->writeStream(*id, patternBytes(40, 9), true);
    };
  };
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  ASSERT_TRUE(runUntil([&] { return !client.recorder->fins.empty(); }));
  EXPECT_EQ(client.recorder->streams.begin()->second, patternBytes(40, 9));
  ASSERT_EQ(serverRecorders_.size(), 1u);
  EXPECT_TRUE(serverRecorders_[0]->earlyStreamsAllowed);
  EXPECT_TRUE(serverRecorders_[0]->earlyBeforeHandshake);
  EXPECT_FALSE(client.recorder->earlyStreamsAllowed) << "a client has no 0.5-RTT";
}

TEST_F(QuicConnectionTest, ManyStreamsInterleavedWithDatagrams) {
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    auto id = client.connection->openBidiStream();
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
    client.connection->writeStream(*id, patternBytes(5000 + i, static_cast<std::uint8_t>(i)), true);
    client.connection->sendDatagram(patternBytes(100, static_cast<std::uint8_t>(i)));
  }
  ASSERT_TRUE(runUntil([&] { return client.recorder->fins.size() == ids.size(); }));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(client.recorder->streams[ids[i]], patternBytes(5000 + i, static_cast<std::uint8_t>(i))) << i;
}

TEST_F(QuicConnectionTest, DatagramSizeLimits) {
  auto client = connect(pinned(certificate_));
  EXPECT_EQ(client.connection->sendDatagram(patternBytes(10, 0)), SendError::NotConnected);
  EXPECT_EQ(client.connection->maxDatagramPayload(), 0u);
  ASSERT_TRUE(connected(client));

  const std::size_t max = client.connection->maxDatagramPayload();
  EXPECT_GE(max, 1100u);
  EXPECT_LT(max, 1500u);
  EXPECT_EQ(client.connection->sendDatagram(patternBytes(max + 1, 3)), SendError::TooLarge);
  const Bytes largest = patternBytes(max, 4);
  EXPECT_FALSE(client.connection->sendDatagram(largest).has_value());
  ASSERT_TRUE(runUntil([&] { return !client.recorder->datagrams.empty(); }));
  EXPECT_EQ(client.recorder->datagrams.front(), largest);
}

// A tag sent apart from the body (as HTTP/3 sends the quarter stream id)
// reaches the peer joined, in one datagram, at each size the frame allows;
// the two pieces together must fit as one would.
TEST_F(QuicConnectionTest, ADatagramSentInTwoPiecesArrivesAsOne) {
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  const std::size_t max = client.connection->maxDatagramPayload();
  const std::size_t head = QuicConnection::kMaxDatagramHead;
  const struct {
    std::size_t head;
    std::size_t body;
  } cases[] = {{0, 100}, {1, 0}, {1, 100}, {head, 1}, {head, max - head}};
  std::vector<Bytes> sent;
  for (const auto& c : cases) {
    const Bytes first = patternBytes(c.head, static_cast<std::uint8_t>(sent.size()));
    const Bytes second = patternBytes(c.body, static_cast<std::uint8_t>(100 + sent.size()));
    ASSERT_FALSE(client.connection->sendDatagram(first, second, 0)) << c.head << " + " << c.body;
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    sent.push_back(std::move(joined));
  }
  EXPECT_EQ(client.connection->sendDatagram(patternBytes(head, 1), patternBytes(max - head + 1, 2), 0),
            SendError::TooLarge);
  EXPECT_EQ(client.connection->sendDatagram(patternBytes(head + 1, 1), patternBytes(1, 2), 0), SendError::TooLarge);
  ASSERT_TRUE(runUntil([&] { return client.recorder->datagrams.size() >= sent.size(); }));
  auto echoed = client.recorder->datagrams;
  std::sort(echoed.begin(), echoed.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(echoed, sent);
}

struct DatagramLimitCase {
  const char* name;
  std::uint64_t frameLimit;  // the server's max_datagram_frame_size
  std::size_t payload;       // what the client may send (0: the path decides)
};

class QuicDatagramLimitTest : public QuicLoopbackTest, public ::testing::WithParamInterface<DatagramLimitCase> {};

// The peer's max_datagram_frame_size counts the frame's type and length too.
TEST_P(QuicDatagramLimitTest, PeerLimitCapsThePayload) {
  const auto& c = GetParam();
  const auto certificate = makeCertificate();
  auto settings = fastSettings();
  settings.maxDatagramFrameSize = c.frameLimit;
  startServer(certificate, settings);
  auto client = connect(pinned(certificate));
  ASSERT_TRUE(connected(client));
  const std::size_t max = client.connection->maxDatagramPayload();
  if (c.payload == 0) {
    EXPECT_LT(max, 1500u);
  } else {
    EXPECT_EQ(max, c.payload);
  }
  EXPECT_EQ(client.connection->sendDatagram(patternBytes(max + 1, 1)), SendError::TooLarge);
  EXPECT_FALSE(client.connection->sendDatagram(patternBytes(max, 2)).has_value());
  ASSERT_TRUE(runUntil([&] { return !client.recorder->datagrams.empty(); }));
  EXPECT_EQ(client.recorder->datagrams.front(), patternBytes(max, 2));
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicDatagramLimitTest,
                         ::testing::Values(DatagramLimitCase{"TwoByteLength", 500, 497},
                                           DatagramLimitCase{"OneByteLength", 60, 58},
                                           DatagramLimitCase{"PathBound", 65536, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// More datagrams in one go than the queue holds: the oldest give way.
TEST_F(QuicConnectionTest, DatagramQueueDropsTheOldest) {
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  constexpr int kSent = 3000;
  for (int i = 0; i < kSent; ++i) {
    Bytes payload(8, 0);
    payload[0] = static_cast<std::uint8_t>(i >> 8);
    payload[1] = static_cast<std::uint8_t>(i);
    EXPECT_FALSE(client.connection->sendDatagram(payload).has_value());
  }
  ASSERT_EQ(serverRecorders_.size(), 1u);
  auto& received = serverRecorders_[0]->datagrams;
  runUntil([&] { return received.size() >= 1024; }, std::chrono::seconds(3));
  ASSERT_FALSE(received.empty());
  EXPECT_LE(received.size(), 1024u);
  for (const auto& d : received) EXPECT_GE((d[0] << 8) | d[1], kSent - 1024);
}

// A burst fills the queue past its high-water mark; the writes that drain
// it report so, and nothing was dropped.
TEST_F(QuicConnectionTest, FullDatagramQueueReportsWhenWritable) {
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  EXPECT_TRUE(client.connection->datagramQueueHasRoom());
  constexpr int kSent = 400;  // above the high-water mark, below the drop bound
  int sentWithRoom = 0;
  for (int i = 0; i < kSent; ++i) {
    Bytes payload(8, 0);
    payload[0] = static_cast<std::uint8_t>(i >> 8);
    payload[1] = static_cast<std::uint8_t>(i);
    if (client.connection->datagramQueueHasRoom()) ++sentWithRoom;
    ASSERT_FALSE(client.connection->sendDatagram(payload).has_value());
  }
  EXPECT_FALSE(client.connection->datagramQueueHasRoom());
  EXPECT_GT(sentWithRoom, 0);
  EXPECT_LT(sentWithRoom, kSent);
  EXPECT_EQ(client.recorder->datagramsWritable, 0) << "reported before any packet was written";

  ASSERT_TRUE(runUntil([&] { return client.recorder->datagramsWritable > 0; }));
  EXPECT_EQ(client.recorder->datagramsWritable, 1);
  EXPECT_TRUE(client.recorder->roomWhenWritable);
  EXPECT_TRUE(client.connection->datagramQueueHasRoom());

  ASSERT_EQ(serverRecorders_.size(), 1u);
  auto& received = serverRecorders_[0]->datagrams;
  ASSERT_TRUE(runUntil([&] { return received.size() >= static_cast<std::size_t>(kSent); }))
      << "received " << received.size();
  for (int i = 0; i < kSent; ++i) EXPECT_EQ((received[i][0] << 8) | received[i][1], i);
}

TEST_F(QuicConnectionTest, PeerWithoutDatagramSupport) {
  auto settings = fastSettings();
  settings.maxDatagramFrameSize = 0;
  auto client = connect(pinned(certificate_), settings);
  ASSERT_TRUE(connected(client));
  // The server learned that we take none.
  ASSERT_TRUE(runUntil([&] { return !serverConnections_.empty() && serverConnections_[0]->isEstablished(); }));
  EXPECT_EQ(serverConnections_[0]->maxDatagramPayload(), 0u);
  EXPECT_EQ(serverConnections_[0]->sendDatagram(patternBytes(10, 0)), SendError::PeerNoDatagrams);
  // We may still send to the server, which takes them.
  EXPECT_GT(client.connection->maxDatagramPayload(), 0u);
}

TEST_F(QuicConnectionTest, PeerReasonPhraseIsEscapedForLogs) {
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  ASSERT_TRUE(runUntil([&] { return !serverConnections_.empty() && serverConnections_[0]->isEstablished(); }));
  // A forged second log line, a terminal escape, a right-to-left override and a C1 control.
  serverConnections_[0]->close(0x100, "bye\n[x INFO] fake\x1b[2J\xe2\x80\xae\xc2\x9b\\");
  ASSERT_TRUE(runUntil([&] { return client.recorder->closed.has_value(); }));
  EXPECT_EQ(client.recorder->closed->reason, "bye\\x0a[x INFO] fake\\x1b[2J\\u202e\\u009b\\x5c");
  EXPECT_EQ(client.recorder->closed->description,
            "connection closed by peer: code 0x100, reason \"bye\\x0a[x INFO] fake\\x1b[2J\\u202e\\u009b\\x5c\"");
}

TEST_F(QuicConnectionTest, PeerCloseCarriesApplicationCodeAndReason) {
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  ASSERT_TRUE(runUntil([&] { return !serverConnections_.empty() && serverConnections_[0]->isEstablished(); }));
  serverConnections_[0]->close(0x10c, "going away");
  ASSERT_TRUE(runUntil([&] { return client.recorder->closed.has_value(); }));
  const CloseInfo& info = *client.recorder->closed;
  EXPECT_EQ(info.kind, CloseInfo::Kind::PeerClosed);
  EXPECT_TRUE(info.isApplicationError);
  EXPECT_EQ(info.errorCode, 0x10cu);
  EXPECT_EQ(info.reason, "going away");
  EXPECT_EQ(info.description, "connection closed by peer: code 0x10c, reason \"going away\"");
  EXPECT_FALSE(client.connection->isEstablished());
  EXPECT_TRUE(client.connection->isClosed());
  EXPECT_EQ(client.connection->sendDatagram(patternBytes(10, 0)), SendError::NotConnected);

  ASSERT_EQ(serverRecorders_[0]->closedCount, 1);
  EXPECT_EQ(serverRecorders_[0]->closed->kind, CloseInfo::Kind::LocalClosed);
  // Closed connections leave the server's table after draining.
  EXPECT_TRUE(runUntil([&] { return server_->connectionCount() == 0; }));
  runFor(50ms);
  EXPECT_EQ(client.recorder->closedCount, 1);
}

TEST_F(QuicConnectionTest, ReleasingTheClientHandleClosesTheConnection) {
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  // After a round trip the handshake is confirmed and the close carries
  // the application code (before, QUIC turns it into APPLICATION_ERROR).
  client.connection->sendDatagram(patternBytes(10, 1));
  ASSERT_TRUE(runUntil([&] { return !client.recorder->datagrams.empty(); }));
  client.connection.reset();
  EXPECT_EQ(client.recorder->closedCount, 1);
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::LocalClosed);
  ASSERT_TRUE(runUntil([&] { return !serverRecorders_.empty() && serverRecorders_[0]->closed.has_value(); }));
  EXPECT_EQ(serverRecorders_[0]->closed->kind, CloseInfo::Kind::PeerClosed);
  EXPECT_EQ(serverRecorders_[0]->closed->errorCode, 0x100u);
}

TEST_F(QuicConnectionTest, DatagramsQueuedJustBeforeTheReleaseStillReachThePeer) {
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  client.connection->sendDatagram(patternBytes(10, 1));
  ASSERT_TRUE(runUntil([&] { return !client.recorder->datagrams.empty(); }));
  constexpr int kLast = 8;
  for (int i = 0; i < kLast; ++i) client.connection->sendDatagram(patternBytes(900, static_cast<std::uint8_t>(i)));
  client.connection.reset();
  ASSERT_TRUE(runUntil([&] { return !serverRecorders_.empty() && serverRecorders_[0]->closed.has_value(); }));
  // The echo server saw the first datagram and every one queued before the release.
  EXPECT_EQ(serverRecorders_[0]->datagrams.size(), 1u + kLast);
}

TEST_F(QuicConnectionTest, ClosingFromInsideCallbacks) {
  auto client = connect(pinned(certificate_));
  auto* recorder = client.recorder.get();
  recorder->afterDatagram = [recorder](ByteView) {
    if (auto c = recorder->connection.lock()) c->close(0x101, "enough");
  };
  ASSERT_TRUE(connected(client));
  client.connection->sendDatagram(patternBytes(20, 5));
  ASSERT_TRUE(runUntil([&] { return recorder->closed.has_value(); }));
  EXPECT_EQ(recorder->closed->kind, CloseInfo::Kind::LocalClosed);
  EXPECT_EQ(recorder->closed->errorCode, 0x101u);
  ASSERT_TRUE(runUntil([&] { return !serverRecorders_.empty() && serverRecorders_[0]->closed.has_value(); }));
  EXPECT_EQ(serverRecorders_[0]->closed->description, "connection closed by peer: code 0x101, reason \"enough\"");
}

// The first close decided is the one the peer and the handler see: a second
// close and the release of the handle in the same callback change nothing.
TEST_F(QuicConnectionTest, TheFirstCloseWins) {
  auto client = connect(pinned(certificate_));
  auto* recorder = client.recorder.get();
  auto holder = std::make_shared<std::shared_ptr<QuicConnection>>(std::move(client.connection));
  recorder->afterDatagram = [holder](ByteView) {
    if (!*holder) return;
    (*holder)->close(0x101, "first");
    (*holder)->close(0x102, "second");
    holder->reset();
  };
  ASSERT_TRUE(connected(client));
  (*holder)->sendDatagram(patternBytes(20, 5));
  ASSERT_TRUE(runUntil([&] { return recorder->closed.has_value(); }));
  EXPECT_EQ(recorder->closedCount, 1);
  EXPECT_EQ(recorder->closed->errorCode, 0x101u);
  EXPECT_EQ(recorder->closed->description, "connection closed locally: code 0x101, reason \"first\"");
  ASSERT_TRUE(runUntil([&] { return !serverRecorders_.empty() && serverRecorders_[0]->closed.has_value(); }));
  EXPECT_EQ(serverRecorders_[0]->closed->description, "connection closed by peer: code 0x101, reason \"first\"");
}

TEST_F(QuicConnectionTest, ReleasingFromInsideTheHandshakeCallback) {
  auto client = connect(pinned(certificate_));
  auto holder = std::make_shared<std::shared_ptr<QuicConnection>>(std::move(client.connection));
  client.recorder->afterHandshake = [holder] { holder->reset(); };
  ASSERT_TRUE(runUntil([&] { return client.recorder->closed.has_value(); }));
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::LocalClosed);
  ASSERT_TRUE(runUntil([&] { return !serverRecorders_.empty() && serverRecorders_[0]->closed.has_value(); }));
  EXPECT_EQ(serverRecorders_[0]->closed->kind, CloseInfo::Kind::PeerClosed);
}

TEST_F(QuicConnectionTest, StreamResetAndStopSendingReachThePeer) {
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  auto reset = client.connection->openBidiStream();
  auto stopped = client.connection->openBidiStream();
  ASSERT_TRUE(reset && stopped);
  client.connection->writeStream(*reset, patternBytes(100, 1), false);
  client.connection->writeStream(*stopped, patternBytes(100, 2), false);
  ASSERT_TRUE(runUntil([&] { return serverRecorders_.size() == 1 && serverRecorders_[0]->streams.size() == 2; }));
  client.connection->resetStream(*reset, 7);
  client.connection->stopSending(*stopped, 9);
  ASSERT_TRUE(runUntil([&] { return serverRecorders_[0]->resets.count(*reset) == 1; }));
  EXPECT_EQ(serverRecorders_[0]->resets[*reset], 7u);
  // The server answers STOP_SENDING with RESET_STREAM carrying our code.
  ASSERT_TRUE(runUntil([&] { return client.recorder->resets.count(*stopped) == 1; }));
  EXPECT_EQ(client.recorder->resets[*stopped], 9u);
  // The server's handler learns of it at the latest when it writes there
  // again (a write pass of its own may meet the stream first), exactly once,
  // with code 0: ngtcp2 does not tell the code. The write is dropped.
  serverConnections_[0]->writeStream(*stopped, patternBytes(10, 4), false);
  ASSERT_TRUE(runUntil([&] { return serverRecorders_[0]->stops.count(*stopped) == 1; }));
  EXPECT_EQ(serverRecorders_[0]->stops[*stopped], 0u);
  EXPECT_EQ(serverRecorders_[0]->stopSendingCalls, 1);
  EXPECT_TRUE(serverConnections_[0]->isEstablished());
  runFor(50ms);
  EXPECT_LE(client.recorder->streams[*stopped].size(), 100u);  // at most the echo from before
  // Writes to a reset stream are dropped; the connection stays up.
  client.connection->writeStream(*reset, patternBytes(10, 3), true);
  runFor(50ms);
  EXPECT_TRUE(client.connection->isEstablished());
}

TEST_F(QuicConnectionTest, UniStreamsReachThePeer) {
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  auto id = client.connection->openUniStream();
  ASSERT_TRUE(id.has_value());
  client.connection->writeStream(*id, patternBytes(3000, 8), true);
  ASSERT_TRUE(runUntil([&] { return serverRecorders_.size() == 1 && serverRecorders_[0]->fins.count(*id); }));
  EXPECT_EQ(serverRecorders_[0]->streams[*id], patternBytes(3000, 8));
}

TEST_F(QuicConnectionTest, IdleTimeout) {
  auto settings = fastSettings();
  settings.idleTimeout = 1s;
  auto client = connect(pinned(certificate_), settings);
  ASSERT_TRUE(connected(client));
  ASSERT_TRUE(runUntil([&] { return client.recorder->closed.has_value(); }, 5s));
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::IdleTimeout);
  EXPECT_EQ(client.recorder->closed->description, "idle timeout");
}

TEST_F(QuicConnectionTest, ClosedPortRefusesTheHandshakeBeforeTheTimeout) {
  asio::ip::udp::endpoint closed;
  {
    asio::ip::udp::socket probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint();
  }
  auto settings = fastSettings();
  settings.handshakeTimeout = 30s;  // far beyond the wait below
  auto client = connect(pinned(certificate_), settings, {asio::ip::address_v6::any(), 0}, false, closed);
  ASSERT_TRUE(runUntil([&] { return client.recorder->closed.has_value(); }, 5s));
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::NetworkError);
  EXPECT_EQ(client.recorder->closed->description,
            "connection refused: no server listens at 127.0.0.1:" + std::to_string(closed.port()));
}

TEST_F(QuicConnectionTest, HandshakeTimeoutWhenNobodyAnswers) {
  asio::ip::udp::socket silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  auto settings = fastSettings();
  settings.handshakeTimeout = 1s;
  auto client = connect(pinned(certificate_), settings, {asio::ip::address_v6::any(), 0}, false,
                        silent.local_endpoint());
  ASSERT_TRUE(runUntil([&] { return client.recorder->closed.has_value(); }, 5s));
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::HandshakeTimeout);
  EXPECT_EQ(client.recorder->closed->description, "handshake timeout");
}

TEST_F(QuicConnectionTest, VersionNegotiationForUnknownVersion) {
  asio::ip::udp::socket raw(io_, {asio::ip::make_address("127.0.0.1"), 0});
  Bytes packet(1200, 0);
  const std::uint8_t header[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
  std::copy(std::begin(header), std::end(header), packet.begin());
  raw.send_to(asio::buffer(packet), server_->localEndpoint());
  std::array<std::uint8_t, 1500> reply{};
  std::size_t size = 0;
  asio::ip::udp::endpoint from;
  raw.async_receive_from(asio::buffer(reply), from,
                         [&](std::error_code ec, std::size_t n) { size = ec ? 0 : n; });
  ASSERT_TRUE(runUntil([&] { return size > 0; }));
  ASSERT_GE(size, 7u);
  EXPECT_EQ(reply[0] & 0x80, 0x80);
  EXPECT_EQ((std::array<std::uint8_t, 4>{reply[1], reply[2], reply[3], reply[4]}),
            (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // The reply swaps the connection IDs and lists version 1.
  EXPECT_EQ(reply[5], 4);
  bool listsV1 = false;
  const std::size_t versionsAt = 5 + 1 + 4 + 1 + 8;
  for (std::size_t i = versionsAt; i + 4 <= size; i += 4)
    listsV1 |= reply[i] == 0 && reply[i + 1] == 0 && reply[i + 2] == 0 && reply[i + 3] == 1;
  EXPECT_TRUE(listsV1);
  EXPECT_EQ(server_->connectionCount(), 0u);
}

}  // namespace
}  // namespace tolvane::transport::quic::testing

namespace tolvane::transport::quic::testing {
namespace {

using namespace std::chrono_literals;

class QuicStreamCreditTest : public QuicLoopbackTest {};

struct LossCase {
  const char* name;
  int period;  // one datagram in `period` is lost, at random
};

class QuicLossTest : public QuicLoopbackTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  // A client of the echo server through a proxy that loses one packet in
  // GetParam().period each way.
  void connectThroughLoss() {
    const auto certificate = makeCertificate();
    startServer(certificate);
    proxy_.emplace(io_, server_->localEndpoint(), GetParam().period, 6);
    client_ = connect(pinned(certificate), fastSettings(), {asio::ip::address_v6::any(), 0}, false,
                      proxy_->endpoint());
    ASSERT_TRUE(connected(client_)) << (client_.recorder->closed ? client_.recorder->closed->description : "timeout");
  }

  std::optional<LossyProxy> proxy_;
  TestClient client_;
};

// Lost packets are retransmitted from the send buffers kept until
// acknowledged: the echoed stream arrives whole and unchanged.
TEST_P(QuicLossTest, StreamsSurvivePacketLoss) {
  ASSERT_NO_FATAL_FAILURE(connectThroughLoss());
  auto& client = client_;
  auto& proxy = *proxy_;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = client.connection->openBidiStream();
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
    const Bytes payload = patternBytes(100 * 1024 + i * 777, static_cast<std::uint8_t>(10 + i));
    // In pieces, so that chunks fill, are acknowledged and are recycled.
    for (std::size_t at = 0; at < payload.size(); at += 10000) {
      const auto n = std::min<std::size_t>(10000, payload.size() - at);
      client.connection->writeStream(*id, ByteView(payload).subspan(at, n), at + n == payload.size());
    }
  }
  ASSERT_TRUE(runUntil([&] { return client.recorder->fins.size() == ids.size(); }, std::chrono::seconds(20)))
      << client.recorder->fins.size() << " streams complete"
      << (client.recorder->closed ? ", closed: " + client.recorder->closed->description : "");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(client.recorder->streams[ids[i]], patternBytes(100 * 1024 + i * 777, static_cast<std::uint8_t>(10 + i)));
  EXPECT_GT(proxy.dropped(), 0);
}

// A sender that keeps the congestion window full of datagrams, which are
// never retransmitted: lost flights must still be detected and probed and
// the window must reopen, so echoes keep coming to the end of the run. A
// connection that stalls goes silent for good while it looks established.
// How long a pause lasts is up to the loss and the probe backoff (a few
// lost probes in a row double it each time); what must hold is that after
// every point more echoes come. The connection's own progress watch says
// when it has given up, so the wait outlasts it rather than guessing a pause.
TEST_P(QuicLossTest, DatagramsKeepFlowingUnderLoss) {
  ASSERT_NO_FATAL_FAILURE(connectThroughLoss());
  auto& client = client_;
  auto& proxy = *proxy_;
  const Bytes payload = patternBytes(1100, 7);  // one datagram per packet, as chunked frames travel
  constexpr int kCheckpoints = 8;
  constexpr std::size_t kEchoesBetween = 40;
  for (int checkpoint = 0; checkpoint < kCheckpoints; ++checkpoint) {
    const std::size_t before = client.recorder->datagrams.size();
    const bool more = runUntil(
        [&] {
          if (client.recorder->closed) return true;
          while (client.connection->datagramQueueHasRoom()) client.connection->sendDatagram(payload);
          return client.recorder->datagrams.size() >= before + kEchoesBetween;
        },
        TransportSettings{}.progressTimeout + std::chrono::seconds(4));
    ASSERT_FALSE(client.recorder->closed) << client.recorder->closed->description;
    ASSERT_TRUE(more) << "the echoes stopped after " << before << ", at checkpoint " << checkpoint;
  }
  EXPECT_TRUE(client.connection->isEstablished());
  EXPECT_GT(proxy.dropped(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicLossTest,
                         ::testing::Values(LossCase{"OneInFifty", 50}, LossCase{"OneInTen", 10},
                                           LossCase{"OneInFour", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DarkPathCase {
  const char* name;
  bool toServer;
  bool toClient;
};

class QuicNoProgressTest : public QuicLoopbackTest, public ::testing::WithParamInterface<DarkPathCase> {};

// Once the path carries nothing, data waits with nothing acknowledged: the
// connection is given up after the progress time-out, well before the idle
// time-out, rather than looking established while it carries nothing.
TEST_P(QuicNoProgressTest, ADarkPathEndsTheConnection) {
  const auto certificate = makeCertificate();
  startServer(certificate);
  LossyProxy proxy(io_, server_->localEndpoint(), 1 << 30, 0);
  auto settings = fastSettings();
  settings.progressTimeout = 300ms;
  auto client = connect(pinned(certificate), settings, {asio::ip::address_v6::any(), 0}, false, proxy.endpoint());
  ASSERT_TRUE(connected(client));
  ASSERT_TRUE(runUntil([&] {
    client.connection->sendDatagram(patternBytes(100, 1));
    return !client.recorder->datagrams.empty();
  }));
  if (GetParam().toServer) proxy.darkenToServer();
  if (GetParam().toClient) proxy.darkenToClient();
  ASSERT_TRUE(runUntil(
      [&] {
        if (client.connection->datagramQueueHasRoom()) client.connection->sendDatagram(patternBytes(100, 2));
        return client.recorder->closed.has_value();
      },
      std::chrono::seconds(8)));
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::NoProgress) << client.recorder->closed->description;
  EXPECT_THAT(client.recorder->closed->description, ::testing::HasSubstr("no progress"));
  EXPECT_FALSE(client.connection->isEstablished());
}

// A connection with nothing to send has nothing to wait for: however long
// it stays quiet, the progress watch leaves it alone.
TEST_F(QuicNoProgressTest, AQuietConnectionStaysUp) {
  const auto certificate = makeCertificate();
  startServer(certificate);
  auto settings = fastSettings();
  settings.progressTimeout = 100ms;
  auto client = connect(pinned(certificate), settings);
  ASSERT_TRUE(connected(client));
  client.connection->sendDatagram(patternBytes(100, 1));
  ASSERT_TRUE(runUntil([&] { return !client.recorder->datagrams.empty(); }));
  runFor(1s);
  EXPECT_FALSE(client.recorder->closed) << client.recorder->closed->description;
  EXPECT_TRUE(client.connection->isEstablished());
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicNoProgressTest,
                         ::testing::Values(DarkPathCase{"ToServer", true, false},
                                           DarkPathCase{"ToClient", false, true},
                                           DarkPathCase{"BothWays", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// More streams over the connection's life than the peer allows at once:
// closed streams must give their credit back.
TEST_F(QuicStreamCreditTest, StreamLimitIsReplenished) {
  const auto certificate = makeCertificate();
  startServer(certificate);
  auto client = connect(pinned(certificate));
  ASSERT_TRUE(connected(client));
  std::set<std::int64_t> done;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::int64_t> ids;
    ASSERT_TRUE(runUntil([&] {
      while (ids.size() < 80) {
        auto id = client.connection->openBidiStream();
        if (!id) return false;
        ids.push_back(*id);
        client.connection->writeStream(*id, patternBytes(200, static_cast<std::uint8_t>(*id)), true);
      }
      return true;
    })) << "round " << round << " opened " << ids.size();
    ASSERT_TRUE(runUntil([&] {
      return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.recorder->fins.count(id) == 1; });
    }));
  }
  EXPECT_EQ(client.recorder->fins.size(), 240u);
}

TEST_F(QuicStreamCreditTest, KeepAliveHoldsAnIdleConnectionOpen) {
  const auto certificate = makeCertificate();
  auto settings = fastSettings();
  settings.idleTimeout = 3s;
  startServer(certificate, settings);
  settings.keepAliveInterval = 1s;
  auto client = connect(pinned(certificate), settings);
  ASSERT_TRUE(connected(client));
  // Longer than the idle time-out without application traffic; a PING
  // every second leaves ample slack.
  EXPECT_FALSE(runUntil([&] { return client.recorder->closed.has_value(); }, 4s))
      << client.recorder->closed->description;
  EXPECT_TRUE(client.connection->isEstablished());
}

}  // namespace
}  // namespace tolvane::transport::quic::testing

namespace tolvane::transport::quic::testing {
namespace {

// One datagram in flight, answered at once, as a relay answers a frame:
// each end's acknowledgement rides in its next datagram, so an exchange
// costs one packet each way. An ACK that waited for its delay would leave
// in a packet of its own after the answer, nearly doubling the packets.
TEST_F(QuicLoopbackTest, AnAnswerCarriesTheAcknowledgement) {
  const auto certificate = makeCertificate();
  startServer(certificate);
  LossyProxy proxy(io_, server_->localEndpoint(), 1 << 30, 1 << 30);  // counts, drops nothing
  auto client = connect(pinned(certificate), fastSettings(), {asio::ip::address_v6::any(), 0}, false, proxy.endpoint());
  ASSERT_TRUE(connected(client));
  // Path MTU discovery's probes and their acknowledgements are over.
  ASSERT_TRUE(runUntil([&] {
    return serverConnections_.size() == 1 && client.connection->maxUdpPayload() == 1452 &&
           serverConnections_[0]->maxUdpPayload() == 1452;
  }));
  std::size_t echoes = 0;
  const auto exchange = [&] {
    ASSERT_FALSE(client.connection->sendDatagram(patternBytes(64, static_cast<std::uint8_t>(echoes))));
    ASSERT_TRUE(runUntil([&] { return client.recorder->datagrams.size() > echoes; }));
    echoes = client.recorder->datagrams.size();
  };
  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(exchange());
  const int toServerBefore = proxy.seenToServer();
  const int toClientBefore = proxy.seenToClient();
  constexpr int kExchanges = 200;
  for (int i = 0; i < kExchanges; ++i) ASSERT_NO_FATAL_FAILURE(exchange());
  // A little slack for a probe timeout on a stalled machine; a separate
  // ACK for every answer would be twice the count.
  EXPECT_LE(proxy.seenToServer() - toServerBefore, kExchanges + kExchanges / 4);
  EXPECT_LE(proxy.seenToClient() - toClientBefore, kExchanges + kExchanges / 4);
}

struct PathMtuCase {
  const char* name;
  std::size_t pathCarries;  // largest UDP payload the path lets through
  std::size_t discovered;   // what path MTU discovery must settle on
  int lostProbeSizes;       // probe sizes above the path's limit (three tries each)
};

class QuicPathMtuTest : public QuicLoopbackTest, public ::testing::WithParamInterface<PathMtuCase> {};

// Short header with the server's 16-byte connection ID and a 4-byte packet
// number, the AEAD tag, and the DATAGRAM frame's type and 2-byte length.
constexpr std::size_t kClientDatagramOverhead = 1 + 16 + 4 + 16 + 1 + 2;

// Both ends raise their packets above the 1200-byte floor as far as the
// path carries and no further: where large probes are lost, the limit stays
// at the largest size that got through, at worst the floor, and a datagram
// of the limit still crosses both ways.
TEST_P(QuicPathMtuTest, DatagramLimitFollowsWhatThePathCarries) {
  const auto& c = GetParam();
  const auto certificate = makeCertificate();
  startServer(certificate);
  LossyProxy proxy(io_, server_->localEndpoint(), 1 << 30, 0);
  proxy.dropLargerThan(c.pathCarries);
  auto client = connect(pinned(certificate), fastSettings(), {asio::ip::address_v6::any(), 0}, false, proxy.endpoint());
  ASSERT_TRUE(connected(client));
  ASSERT_TRUE(runUntil([&] { return serverConnections_.size() == 1 && serverConnections_[0]->isEstablished(); }));
  auto& server = *serverConnections_[0];
  // Every probe above the path's limit has been lost, so discovery has
  // tried all it will; the sizes that got through are confirmed.
  const bool settled = runUntil(
      [&] {
        return proxy.droppedLargerToServer() >= 3 * c.lostProbeSizes &&
               proxy.droppedLargerToClient() >= 3 * c.lostProbeSizes &&
               client.connection->maxUdpPayload() == c.discovered && server.maxUdpPayload() == c.discovered;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(settled) << "lost probes " << proxy.droppedLargerToServer() << "/" << proxy.droppedLargerToClient();
  EXPECT_EQ(client.connection->maxUdpPayload(), c.discovered);
  EXPECT_EQ(server.maxUdpPayload(), c.discovered);

  const std::size_t max = client.connection->maxDatagramPayload();
  EXPECT_EQ(max, c.discovered - kClientDatagramOverhead);
  EXPECT_EQ(client.connection->sendDatagram(patternBytes(max + 1, 1)), SendError::TooLarge);
  const Bytes largest = patternBytes(max, 2);
  ASSERT_FALSE(client.connection->sendDatagram(largest).has_value());
  // The server's echo of it must fit the server's own path too.
  ASSERT_TRUE(runUntil([&] { return !client.recorder->datagrams.empty(); }));
  EXPECT_EQ(client.recorder->datagrams.front(), largest);
  EXPECT_TRUE(client.connection->isEstablished());
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicPathMtuTest,
                         ::testing::Values(PathMtuCase{"EthernetPath", 1500, 1452, 0},
                                           PathMtuCase{"TunnelPath", 1400, 1342, 2},
                                           PathMtuCase{"LargeProbesLost", 1200, 1200, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::transport::quic::testing
