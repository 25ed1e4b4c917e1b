// The connection's time-outs, and a release that meets a timer already due,
// run in simulated time over real QUIC on loopback: a dark path behind the
// lossy proxy, and a clock the test moves from one deadline to the next, so
// seconds of protocol time take microseconds.
#include <gtest/gtest.h>

#include "simulated_time_fixture.h"

namespace tolvane::transport::quic::testing {
namespace {

using namespace std::chrono_literals;

struct TimeoutCase {
  const char* name;
  bool establishFirst;    // darken the path after the handshake, or before it
  bool streamDataWaits;   // unacknowledged stream data outstanding
  CloseInfo::Kind kind;
  // After the path went dark; exact, since nothing else moves the clock.
  std::chrono::milliseconds after;
};

// The client's real time-outs: 30 s idle, 10 s handshake.
TransportSettings simulatedSettings(const std::shared_ptr<SimulatedClock>& clock) {
  TransportSettings settings;
  settings.keepAliveInterval = 10s;
  settings.clock = clock;
  return settings;
}

class QuicSimulatedTimeTest : public SimulatedTimeFixture, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(QuicSimulatedTimeTest, TimesOutAtItsDeadline) {
  const auto& param = GetParam();
  const auto certificate = makeCertificate();
  startServer(certificate, simulatedSettings(clock_));
  LossyProxy proxy(io_, server_->localEndpoint(), 1 << 30, 0);
  if (!param.establishFirst) {
    proxy.darkenToServer();
    proxy.darkenToClient();
  }
  const auto before = clock_->now();
  auto client = connect(pinned(certificate), simulatedSettings(clock_), {asio::ip::address_v6::any(), 0}, false,
                        proxy.endpoint());
  auto darkSince = before;
  if (param.establishFirst) {
    // The handshake needs no timer: the clock stands still meanwhile.
    ASSERT_TRUE(connected(client));
    ASSERT_EQ(clock_->now(), before);
    if (param.streamDataWaits) {
      const auto id = client.connection->openBidiStream();
      ASSERT_TRUE(id);
      client.connection->writeStream(*id, patternBytes(100, 1), false);
    }
    drain();
    proxy.darkenToServer();
    proxy.darkenToClient();
    darkSince = clock_->now();
  }

  ASSERT_TRUE(runSimulatedUntil([&] { return client.recorder->closed.has_value(); }, 120s));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - darkSince);
  EXPECT_EQ(client.recorder->closed->kind, param.kind) << client.recorder->closed->description;
  EXPECT_EQ(elapsed, param.after) << client.recorder->closed->description;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicSimulatedTimeTest,
    ::testing::Values(
        // The handshake time-out counts from the first Initial.
        TimeoutCase{"HandshakeTimeout", false, false, CloseInfo::Kind::HandshakeTimeout, 10s},
        // Nothing waits, so only the idle time-out notices the dark path,
        // 30 s after the last packet received; the keep-alive PINGs sent
        // into the dark do not extend it.
        TimeoutCase{"IdleTimeout", true, false, CloseInfo::Kind::IdleTimeout, 30s},
        // Data waits unacknowledged: the progress watch gives up first.
        TimeoutCase{"NoProgress", true, true, CloseInfo::Kind::NoProgress, 8s}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame answered within a moment: the acknowledgement of each answer rides
// in the packet of the next frame instead of a packet of its own (and the
// server's acknowledgement of each frame in its answer), and when no
// next frame comes it still leaves, a millisecond after the answer arrived;
// and the connection's timers are not re-armed for every packet.
TEST_F(SimulatedTimeFixture, TheAckOfALonePacketRidesWithTheNextFrame) {  // the server echoes
  const auto certificate = makeCertificate();
  startServer(certificate, simulatedSettings(clock_));
  LossyProxy proxy(io_, server_->localEndpoint(), 1 << 30, 0);
  auto client = connect(pinned(certificate), simulatedSettings(clock_), {asio::ip::address_v6::any(), 0}, false,
                        proxy.endpoint());
  ASSERT_TRUE(connected(client));
  // Past the handshake, its confirmation and the first path MTU probes.
  runSimulatedUntil([] { return false; }, 5ms);

  constexpr int kFrames = 10;
  const int before = proxy.seenToServer();
  const int answersBefore = proxy.seenToClient();
  const std::size_t alarmsBefore = clock_->alarmsSet();
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_FALSE(client.connection->sendDatagram(patternBytes(64, static_cast<std::uint8_t>(i))).has_value());
    // The pacer may hold a packet back a little: run to its moment.
    ASSERT_TRUE(runSimulatedUntil([&] { return client.recorder->datagrams.size() == static_cast<std::size_t>(i + 1); },
                                  500us))
        << "frame " << i;
    clock_->advance(200us);  // the application thinks
    drain();
  }
  EXPECT_EQ(proxy.seenToServer() - before, kFrames) << "an acknowledgement left in a packet of its own";
  EXPECT_EQ(proxy.seenToClient() - answersBefore, kFrames) << "an answer left without the acknowledgement it owed";
  // Each side re-armed its timer for the pacer after every packet, then
  // again when that moment found nothing to send: 4 a frame.
  EXPECT_LE(clock_->alarmsSet() - alarmsBefore, static_cast<std::size_t>(2 * kFrames + 1));

  clock_->advance(799us);  // 999 µs after the last answer: still held
  drain();
  EXPECT_EQ(proxy.seenToServer() - before, kFrames);
  clock_->advance(1us);
  drain();
  EXPECT_EQ(proxy.seenToServer() - before, kFrames + 1) << "the last answer was never acknowledged";
}

using QuicSimulatedReleaseTest = SimulatedTimeFixture;

// A release finds the pacer holding back what is queued (the clock has not
// moved since the last packet went out) while a timer of the connection is
// already due: the loop has not run it yet. That deadline is behind, not
// ahead; the queue still goes out, after it has been handled.
TEST_F(QuicSimulatedReleaseTest, DatagramsQueuedWhileATimerIsOverdueStillReachThePeer) {
  const auto certificate = makeCertificate();
  startServer(certificate, simulatedSettings(clock_));
  LossyProxy proxy(io_, server_->localEndpoint(), 1 << 30, 0);
  auto client = connect(pinned(certificate), simulatedSettings(clock_), {asio::ip::address_v6::any(), 0}, false,
                        proxy.endpoint());
  ASSERT_TRUE(connected(client));
  drain();
  // Nothing comes back from now on, so the first datagram's loss timer
  // stays armed.
  proxy.darkenToClient();
  ASSERT_FALSE(client.connection->sendDatagram(patternBytes(10, 1)));
  drain();
  // The pacer's slot for that packet comes and goes on time.
  runSimulatedUntil([] { return false; }, 1ms);
  ASSERT_FALSE(client.connection->sendDatagram(patternBytes(10, 2)));
  // The loss timer comes due behind the write the datagram asked for; only
  // that write runs, so the pacer holds the next packets and the timer is
  // overdue when the handle is released.
  clock_->advance(200ms);
  ASSERT_EQ(io_.run_one(), 1u);
  constexpr int kQueued = 8;
  for (int i = 0; i < kQueued; ++i)
    ASSERT_FALSE(client.connection->sendDatagram(patternBytes(900, static_cast<std::uint8_t>(i))));
  client.connection.reset();
  ASSERT_TRUE(runSimulatedUntil([&] { return !serverRecorders_.empty() && serverRecorders_[0]->closed.has_value(); },
                                5s));
  EXPECT_EQ(serverRecorders_[0]->closed->kind, CloseInfo::Kind::PeerClosed);
  EXPECT_EQ(serverRecorders_[0]->datagrams.size(), 2u + kQueued);
}

}  // namespace
}  // namespace tolvane::transport::quic::testing
