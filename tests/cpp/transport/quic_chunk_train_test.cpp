// A frame of many chunks over real QUIC in simulated time, towards a peer
// that holds at most 128 datagrams and reads them in bursts (as an
// independent stack's relay does): the train goes out paced, so the peer
// takes all of it, even once the congestion window has opened far wider
// than its queue.
#include <gtest/gtest.h>

#include <algorithm>

#include "simulated_time_fixture.h"

namespace tolvane::transport::quic::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPeerQueue = 128;
constexpr int kTrain = 255;  // the most chunks one frame has

class QuicChunkTrainTest : public SimulatedTimeFixture {
 protected:
  TransportSettings settingsWithoutRepair() {
    TransportSettings settings;
    settings.clock = clock_;
    // Only what the pacing lets through counts: no lost chunk is made good.
    settings.repair.enabled = false;
    return settings;
  }

  // Sends `count` datagrams of `size` bytes whose first byte is `tag`, and
  // runs until the server has echoed them all (or `limit` passes).
  bool sendAndAwaitEchoes(TestClient& client, int count, std::size_t size, std::uint8_t tag,
                          std::chrono::nanoseconds limit) {
    const auto before = echoedWith(client, tag);
    for (int i = 0; i < count; ++i) {
      Bytes payload = patternBytes(size, static_cast<std::uint8_t>(i));
      payload[0] = tag;
      if (client.connection->sendDatagram(payload)) return false;
    }
    return runSimulatedUntil([&] { return echoedWith(client, tag) - before >= static_cast<std::size_t>(count); },
                             limit);
  }

  static std::size_t echoedWith(const TestClient& client, std::uint8_t tag) {
    const auto& echoed = client.recorder->datagrams;
    return static_cast<std::size_t>(
        std::count_if(echoed.begin(), echoed.end(), [&](const Bytes& d) { return !d.empty() && d[0] == tag; }));
  }
};

TEST_F(QuicChunkTrainTest, APeerThatQueues128DatagramsTakesAWhole255ChunkTrain) {
  const auto certificate = makeCertificate();
  auto proxied = connectThroughProxy(certificate, settingsWithoutRepair());
  auto& proxy = proxied.proxy;
  auto& client = proxied.client;
  ASSERT_TRUE(connected(client));
  proxy.delayToClient(clock_, 20ms);
  runSimulatedUntil([] { return false; }, 1s);

  // A bulk transfer through an unbounded path first opens the congestion
  // window and the pacing rate well past a train's length (some of it may
  // overflow the sockets' own buffers: it is the window that matters here).
  for (int step = 0; step < 150; ++step) {
    for (int i = 0; i < 200 && client.connection->datagramQueueHasRoom(); ++i)
      client.connection->sendDatagram(patternBytes(900, 0x01));
    runSimulatedUntil([] { return false; }, 10ms);
  }
  runSimulatedUntil([] { return false; }, 60ms);  // what is in flight lands

  // The peer reads every millisecond: 128 datagrams a millisecond is about
  // 920 Mbit/s, far above what this path has delivered (about 140 Mbit/s:
  // 200 datagrams each 10 ms), even at the pacing gain of a sender still
  // probing for more; an unpaced train of 255 overflows it at once.
  proxy.boundQueueToServer(clock_, kPeerQueue, 1ms);
  EXPECT_TRUE(sendAndAwaitEchoes(client, kTrain, 900, 0x02, 5s));
  EXPECT_EQ(echoedWith(client, 0x02), static_cast<std::size_t>(kTrain));
  EXPECT_EQ(proxy.overflowedToServer(), 0);
  EXPECT_LE(proxy.mostQueuedToServer(), kPeerQueue);
  EXPECT_FALSE(client.recorder->closed);
}

}  // namespace
}  // namespace tolvane::transport::quic::testing
