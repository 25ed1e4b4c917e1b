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

const auto kFloor = std::chrono::milliseconds(TransportSettings{}.progressTimeout);

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicSimulatedTimeTest,
    ::testing::Values(
        // The handshake time-out counts from the first Initial.
        TimeoutCase{"HandshakeTimeout", false, false, CloseInfo::Kind::HandshakeTimeout, 10s},
        // The last packets of the handshake's end (the clock stood still,
        // so the server's delayed ACK never left) go unacknowledged.
        TimeoutCase{"DarkAfterTheHandshake", true, false, CloseInfo::Kind::NoProgress, kFloor},
        // Data waits unacknowledged: the progress watch gives up.
        TimeoutCase{"NoProgress", true, true, CloseInfo::Kind::NoProgress, kFloor}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs `work` every `interval` of simulated time from `first` on, as an
// application's timer would: the clock only moves from alarm to alarm.
class Every {
 public:
  Every(SimulatedClock& clock, asio::io_context& io, std::chrono::nanoseconds first,
        std::chrono::nanoseconds interval, std::function<void()> work)
      : alarm_(clock.makeAlarm(io.get_executor())), interval_(interval), work_(std::move(work)) {
    arm(first);
  }

 private:
  void arm(std::chrono::nanoseconds at) {
    alarm_->set(at, [this, at] {
      work_();
      arm(at + interval_);
    });
  }
  std::unique_ptr<QuicClock::Alarm> alarm_;
  std::chrono::nanoseconds interval_;
  std::function<void()> work_;
};

struct DeadPathCase {
  const char* name;
  std::chrono::milliseconds frameInterval;  // zero: the link sends nothing of its own
  // After the path went dark, at most: the time to the next packet the
  // path owes an answer for (the next frame, or the keep-alive PING) and
  // the progress watch's floor after it.
  std::chrono::milliseconds noticedWithin;
};

class QuicDeadPathTest : public SimulatedTimeFixture, public ::testing::WithParamInterface<DeadPathCase> {};

// The peer's host goes silent while the link sends a frame now and then, or
// while it idles: nothing ever queues behind the congestion window, yet the
// connection notices within seconds instead of at the idle time-out.
TEST_P(QuicDeadPathTest, ASilentPeerIsNoticedWithinSeconds) {
  const auto& param = GetParam();
  const auto certificate = makeCertificate();
  auto proxied = connectThroughProxy(certificate, simulatedSettings(clock_));
  auto& proxy = proxied.proxy;  // named references, not a structured binding, which clang 14 cannot capture
  auto& client = proxied.client;
  ASSERT_TRUE(connected(client));
  // A second of a live path first, so that everything so far is answered.
  runSimulatedUntil([] { return false; }, 1s);
  ASSERT_FALSE(client.recorder->closed);
  proxy.darkenToServer();
  proxy.darkenToClient();
  const auto darkSince = clock_->now();
  std::optional<Every> frames;
  if (param.frameInterval.count() > 0)
    frames.emplace(*clock_, io_, darkSince + param.frameInterval, param.frameInterval,
                   [&] { client.connection->sendDatagram(patternBytes(100, 1)); });
  ASSERT_TRUE(runSimulatedUntil([&] { return client.recorder->closed.has_value(); }, 60s));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - darkSince);
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::NoProgress) << client.recorder->closed->description;
  EXPECT_LE(elapsed, param.noticedWithin) << client.recorder->closed->description;
  // Never before the watch's floor after the first packet owed.
  EXPECT_GE(elapsed, kFloor) << client.recorder->closed->description;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicDeadPathTest,
    ::testing::Values(DeadPathCase{"OneFrameASecond", 1000ms, 1000ms + kFloor},
                      DeadPathCase{"TenFramesASecond", 100ms, 100ms + kFloor},
                      // The keep-alive counts from the last packet, before the path went dark.
                      DeadPathCase{"Idle", 0ms, std::chrono::milliseconds(10s) + kFloor}),
    [](const auto& info) { return std::string(info.param.name); });

// A slow path that answers: 300 ms round trips, a frame a second and idle
// stretches between bursts. Every acknowledgement comes late, none is
// missing, so the connection stays up.
TEST_F(SimulatedTimeFixture, ASlowPathThatAnswersIsKeptUp) {
  const auto certificate = makeCertificate();
  auto proxied = connectThroughProxy(certificate, simulatedSettings(clock_));
  auto& proxy = proxied.proxy;
  auto& client = proxied.client;
  ASSERT_TRUE(connected(client));
  proxy.delayToClient(clock_, 300ms);
  const auto start = clock_->now();
  int sent = 0;
  // 40 s: past the idle time-out and several keep-alives; frames in the
  // first and third ten seconds, none in between.
  Every frames(*clock_, io_, start, 1s, [&] {
    const auto at = clock_->now() - start;
    if (at < 10s || (at >= 20s && at < 30s))
      client.connection->sendDatagram(patternBytes(100, static_cast<std::uint8_t>(sent++)));
  });
  runSimulatedUntil([&] { return client.recorder->closed.has_value(); }, 40s);
  EXPECT_FALSE(client.recorder->closed) << client.recorder->closed->description;
  EXPECT_TRUE(client.connection->isEstablished());
  EXPECT_GE(sent, 20);
  // The server echoes: the answers came back over the slow path.
  EXPECT_EQ(client.recorder->datagrams.size(), static_cast<std::size_t>(sent));
}

// A live path loses a lone frame's packet and the first four probes after
// it: the probes back off, and the watch gives them their chance instead of
// taking the silence for a dead path.
TEST_F(SimulatedTimeFixture, ALostFrameAndItsProbesOnALivePathAreNotTakenForADeadOne) {
  const auto certificate = makeCertificate();
  auto proxied = connectThroughProxy(certificate, simulatedSettings(clock_));
  auto& proxy = proxied.proxy;
  auto& client = proxied.client;
  ASSERT_TRUE(connected(client));
  runSimulatedUntil([] { return false; }, 1s);
  proxy.dropNextToServerLargerThan(0, 5);
  ASSERT_FALSE(client.connection->sendDatagram(patternBytes(100, 1)));
  runSimulatedUntil([&] { return client.recorder->closed.has_value(); }, 2 * kFloor);
  EXPECT_EQ(proxy.droppedChosen(), 5);
  EXPECT_FALSE(client.recorder->closed) << client.recorder->closed->description;
  EXPECT_TRUE(client.connection->isEstablished());
}

// A frame answered within a moment: the acknowledgement of each answer rides
// in the packet of the next frame instead of a packet of its own (and the
// server's acknowledgement of each frame in its answer), and when no
// next frame comes it still leaves, a millisecond after the answer arrived;
// and the connection's timers are not re-armed for every packet.
TEST_F(SimulatedTimeFixture, TheAckOfALonePacketRidesWithTheNextFrame) {  // the server echoes
  const auto certificate = makeCertificate();
  auto proxied = connectThroughProxy(certificate, simulatedSettings(clock_));
  auto& proxy = proxied.proxy;
  auto& client = proxied.client;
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
  auto proxied = connectThroughProxy(certificate, simulatedSettings(clock_));
  auto& proxy = proxied.proxy;
  auto& client = proxied.client;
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
