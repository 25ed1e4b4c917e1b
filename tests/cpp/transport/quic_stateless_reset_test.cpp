#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <climits>

#include "transport/quic_fixture.h"

namespace tolvane::transport::quic::testing {
namespace {

using namespace std::chrono_literals;
namespace ip = asio::ip;

constexpr std::size_t kServerCidLength = 16;

class StatelessResetTest : public QuicLoopbackTest {
 protected:
  void SetUp() override { certificate_ = makeCertificate(); }

  // The server goes away without a word, as a killed process does.
  void crashServer(LossyProxy& proxy) {
    proxy.darkenToClient();
    server_.reset();
    serverConnections_.clear();
    serverRecorders_.clear();
    runFor(50ms);  // the farewells the endpoint sends are lost on the way
    proxy.lightenToClient();
  }

  tls::GeneratedCertificate certificate_;
};

TEST_F(StatelessResetTest, RestartedServerWithTheSameKeyResetsAnOldConnection) {
  startServer(certificate_);
  const auto address = server_->localEndpoint();
  LossyProxy proxy(io_, address, 1, INT_MAX);
  auto client = connect(pinned(certificate_), fastSettings(), {ip::address_v6::any(), 0}, false, proxy.endpoint());
  ASSERT_TRUE(connected(client));

  crashServer(proxy);
  startServer(certificate_, fastSettings(), 16, address);
  ASSERT_FALSE(client.recorder->closed);

  client.connection->sendDatagram(patternBytes(64, 1));
  ASSERT_TRUE(runUntil([&] { return client.recorder->closed.has_value(); }));
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::PeerClosed);
  EXPECT_EQ(client.recorder->closed->description, "connection reset by peer (stateless reset)");
  EXPECT_TRUE(serverRecorders_.empty());  // no new connection came of it
}

TEST_F(StatelessResetTest, RestartedServerResetsTheFormerPeersItWasGivenBeforeTheySendAnything) {
  startServer(certificate_);
  const auto address = server_->localEndpoint();
  LossyProxy proxy(io_, address, 1, INT_MAX);
  auto client = connect(pinned(certificate_), fastSettings(), {ip::address_v6::any(), 0}, false, proxy.endpoint());
  ASSERT_TRUE(connected(client));
  ASSERT_TRUE(runUntil([&] { return !serverConnections_.empty() && serverConnections_[0]->isEstablished(); }));

  const auto peers = server_->livePeers(16);
  ASSERT_EQ(peers.size(), 1u);
  ASSERT_FALSE(peers[0].connectionIds.empty());
  for (const auto& id : peers[0].connectionIds) EXPECT_EQ(id.size(), kServerCidLength);
  EXPECT_TRUE(server_->livePeers(0).empty());

  crashServer(proxy);
  startServer(certificate_, fastSettings(), 16, address);
  // The client is idle: only the server's word can end its connection now.
  EXPECT_EQ(server_->resetFormerPeers(peers), 1u);
  ASSERT_TRUE(runUntil([&] { return client.recorder->closed.has_value(); }));
  EXPECT_EQ(client.recorder->closed->description, "connection reset by peer (stateless reset)");
  EXPECT_TRUE(serverRecorders_.empty());
}

TEST_F(StatelessResetTest, FormerPeersBeyondTheResetRateAreLeftForLater) {
  startServer(certificate_);
  std::vector<FormerPeer> many(2000, FormerPeer{{ip::make_address("127.0.0.1"), 9}, {Bytes(kServerCidLength, 7)}});
  // The burst allows 256 at once (and 256 a second after it); the peers
  // after that are not counted done.
  const std::size_t done = server_->resetFormerPeers(many);
  EXPECT_GE(done, 256u);
  EXPECT_LT(done, many.size());
  // IDs of another length carry no reset token of this server: skipped, not held back.
  std::vector<FormerPeer> foreign(3, FormerPeer{{ip::make_address("127.0.0.1"), 9}, {Bytes(8, 1)}});
  EXPECT_EQ(server_->resetFormerPeers(foreign), 3u);
}

// Short-header packets to unknown connection IDs from a plain UDP socket:
// which get a reset and how long it is.
struct TriggerCase {
  const char* name;
  std::size_t size;
  std::uint8_t firstByte;
  std::size_t resetSize;  // 0: no answer
};

class ResetTriggerTest : public StatelessResetTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(ResetTriggerTest, AnswersOnlyWhatCanBeAnsweredSmaller) {
  const TriggerCase& c = GetParam();
  startServer(certificate_);
  ip::udp::socket probe(io_, {ip::make_address("127.0.0.1"), 0});
  std::vector<std::size_t> answers;
  std::array<std::uint8_t, 2048> buffer{};
  std::function<void()> receive = [&] {
    probe.async_receive(asio::buffer(buffer), [&](std::error_code ec, std::size_t n) {
      if (ec) return;
      answers.push_back(n);
      if ((buffer[0] & 0xc0) != 0x40) ADD_FAILURE() << "the answer is not a short-header packet";
      receive();
    });
  };
  receive();
  auto send = [&](std::size_t size, std::uint8_t first) {
    Bytes packet = patternBytes(size, static_cast<std::uint8_t>(size));
    packet[0] = first;
    if (first & 0x80) {  // QUIC v1, so that no version negotiation answers it
      const std::uint8_t v1[] = {0, 0, 0, 1};
      std::copy(std::begin(v1), std::end(v1), packet.begin() + 1);
    }
    probe.send_to(asio::buffer(packet), server_->localEndpoint());
  };
  send(c.size, c.firstByte);
  // A packet that is always answered, sent after the case: once its reset
  // is in, any answer to the case would have come before it.
  constexpr std::size_t kMarker = 1 + kServerCidLength + 22;
  send(kMarker, 0x40);
  ASSERT_TRUE(runUntil([&] { return !answers.empty() && answers.back() == kMarker - 1; }))
      << ::testing::PrintToString(answers);
  if (c.resetSize) {
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.front(), c.resetSize);
  } else {
    EXPECT_EQ(answers.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResetTriggerTest,
    ::testing::Values(TriggerCase{"TooShortForAnyConnection", 1 + kServerCidLength, 0x40, 0},
                      TriggerCase{"OneByteShortOfAValidPacket", 1 + kServerCidLength + 19, 0x40, 0},
                      TriggerCase{"SmallestValidPacketGetsOneByteLess", 1 + kServerCidLength + 20, 0x40,
                                  kServerCidLength + 20},
                      TriggerCase{"LargePacketGetsASmallReset", 1200, 0x5f, 43},
                      TriggerCase{"HandshakePacketIsNeverReset", 1200, 0xe0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatelessResetTest, ResetsAreRateLimited) {
  startServer(certificate_);
  ip::udp::socket probe(io_, {ip::make_address("127.0.0.1"), 0});
  probe.set_option(ip::udp::socket::receive_buffer_size(1 << 20));
  int answers = 0;
  std::array<std::uint8_t, 2048> buffer{};
  std::function<void()> receive = [&] {
    probe.async_receive(asio::buffer(buffer), [&](std::error_code ec, std::size_t) {
      if (ec) return;
      ++answers;
      receive();
    });
  };
  receive();
  constexpr int kSent = 1000;
  Bytes packet = patternBytes(100, 3);
  packet[0] = 0x40;
  for (int i = 0; i < kSent; ++i) {
    packet[1] = static_cast<std::uint8_t>(i);  // another unknown connection each time
    probe.send_to(asio::buffer(packet), server_->localEndpoint());
  }
  ASSERT_TRUE(runUntil([&] { return answers > 0; }));
  runFor(300ms);
  // 256 at once and 256 a second after that: most of the burst goes unanswered.
  EXPECT_GE(answers, 200);
  EXPECT_LT(answers, kSent / 2);
}

}  // namespace
}  // namespace tolvane::transport::quic::testing
