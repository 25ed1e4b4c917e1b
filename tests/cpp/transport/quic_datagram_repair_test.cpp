// Repair of lost datagrams over real QUIC on loopback, in simulated time:
// the lossy proxy drops the chosen datagram, and the clock moves from one
// deadline to the next, so loss detection and probe timeouts run exactly.
#include <gtest/gtest.h>

#include <algorithm>

#include "simulated_time_fixture.h"

namespace tolvane::transport::quic::testing {
namespace {

using namespace std::chrono_literals;

struct RepairCase {
  const char* name;
  std::chrono::milliseconds deadline;
  int drops;  // transmissions of the datagram lost in a row
  bool arrives;
  std::uint64_t repaired;
  std::uint64_t givenUp;
  std::chrono::milliseconds pathDelay = 0ms;  // added towards the client: the path's round trip
};

class QuicDatagramRepairTest : public SimulatedTimeFixture, public ::testing::WithParamInterface<RepairCase> {
 protected:
  TransportSettings simulatedSettings(std::chrono::milliseconds deadline) {
    TransportSettings settings;
    settings.clock = clock_;
    settings.repair.deadline = deadline;
    return settings;
  }
};

TEST_P(QuicDatagramRepairTest, LostDatagramIsSentAgainWhileYoung) {
  const auto& c = GetParam();
  const auto certificate = makeCertificate();
  startServer(certificate, simulatedSettings(c.deadline));  // the server echoes every datagram
  LossyProxy proxy(io_, server_->localEndpoint(), 1 << 30, 0);
  auto client = connect(pinned(certificate), simulatedSettings(c.deadline), {asio::ip::address_v6::any(), 0}, false,
                        proxy.endpoint());
  ASSERT_TRUE(connected(client));
  if (c.pathDelay > 0ms) proxy.delayToClient(clock_, c.pathDelay);
  // The handshake's packets and the path MTU probes (larger than the
  // datagram) settle first, so only the datagram is lost.
  runSimulatedUntil([] { return false; }, 1s);

  const Bytes payload = patternBytes(1000, 42);
  proxy.dropNextToServerLargerThan(900, c.drops);
  ASSERT_FALSE(client.connection->sendDatagram(payload));
  auto settled = [&] {
    const auto counts = client.connection->datagramRepairCounters();
    return counts.givenUp + counts.repaired >= static_cast<std::uint64_t>(c.drops) &&
           (!c.arrives || !client.recorder->datagrams.empty());
  };
  ASSERT_TRUE(runSimulatedUntil(settled, 20s));
  // Whatever else was to come has come by then.
  runSimulatedUntil([] { return false; }, 2s);

  const auto& echoed = client.recorder->datagrams;
  EXPECT_EQ(std::count(echoed.begin(), echoed.end(), payload), c.arrives ? 1 : 0);
  EXPECT_EQ(proxy.droppedChosen(), c.drops);
  const auto counts = client.connection->datagramRepairCounters();
  EXPECT_EQ(counts.repaired, c.repaired);
  EXPECT_EQ(counts.givenUp, c.givenUp);
  EXPECT_EQ(counts.duplicates, 0u);
  EXPECT_FALSE(client.recorder->closed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicDatagramRepairTest,
    ::testing::Values(RepairCase{"DroppedOnceArrivesRepaired", 200ms, 1, true, 1, 0},
                      RepairCase{"DroppedTwiceArrivesRepairedTwice", 10000ms, 2, true, 2, 0},
                      // Found lost no sooner than a millisecond after it left (QUIC's timer granularity).
                      RepairCase{"OlderThanTheDeadlineIsNotSentAgain", 1ms, 1, false, 0, 1},
                      // Sent again at most twice.
                      RepairCase{"LostThriceIsGivenUp", 10000ms, 3, false, 2, 1},
                      // A lone datagram's loss is found only by the probe
                      // timeout and the probe's acknowledgement, later than
                      // twice the round trip: the default deadline covers it.
                      RepairCase{"LoneOnLoopbackIsRepairedByDefault", 0ms, 1, true, 1, 0},
                      RepairCase{"LoneOn20msPathIsRepairedByDefault", 0ms, 1, true, 1, 0, 20ms},
                      RepairCase{"LoneOn50msPathIsRepairedByDefault", 0ms, 1, true, 1, 0, 50ms}),
    [](const auto& info) { return std::string(info.param.name); });

// A datagram overtaken by later packets is declared lost and repaired; when
// it arrives after all, after its repair, the receiver drops it: the echo
// server answers it once, not twice.
TEST_F(QuicDatagramRepairTest, ALateFirstCopyAfterItsRepairIsNotDeliveredAgain) {
  const auto certificate = makeCertificate();
  startServer(certificate, simulatedSettings(10000ms));
  LossyProxy proxy(io_, server_->localEndpoint(), 1 << 30, 0);
  auto client = connect(pinned(certificate), simulatedSettings(10000ms), {asio::ip::address_v6::any(), 0}, false,
                        proxy.endpoint());
  ASSERT_TRUE(connected(client));
  // A path's round trip: QUIC remembers a packet it declared lost for a
  // few probe timeouts, to notice its late acknowledgement; on a loopback
  // in simulated time those are a few milliseconds only.
  proxy.delayToClient(clock_, 20ms);
  runSimulatedUntil([] { return false; }, 1s);

  const Bytes payload = patternBytes(1000, 42);
  proxy.holdNextToServerLargerThan(900);
  ASSERT_FALSE(client.connection->sendDatagram(payload));
  // Later packets overtake it and are acknowledged.
  for (std::uint8_t i = 0; i < 4; ++i) {
    runSimulatedUntil([] { return false; }, 2ms);
    ASSERT_FALSE(client.connection->sendDatagram(patternBytes(100, i)));
  }
  const auto& echoed = client.recorder->datagrams;
  auto repairEchoed = [&] {
    return client.connection->datagramRepairCounters().repaired >= 1 &&
           std::count(echoed.begin(), echoed.end(), payload) >= 1;
  };
  ASSERT_TRUE(runSimulatedUntil(repairEchoed, 5s));
  proxy.releaseHeldToServer();
  runSimulatedUntil([] { return false; }, 2s);

  EXPECT_EQ(std::count(echoed.begin(), echoed.end(), payload), 1);
  EXPECT_EQ(client.connection->datagramRepairCounters().duplicates, 1u);  // its first copy was acknowledged late
  EXPECT_FALSE(client.recorder->closed);
}

// A lone datagram's loss is found by the probe sent a probe timeout after
// it, and the probe timeout allows for the peer's acknowledgement delay.
// Both ends announce a short one (they acknowledge a lone packet after an
// eighth of the round trip anyway), so on a 20 ms path the repair's echo is
// back within three round trips (the probe timeout's, the probe's, the
// repair's) and 15 ms, not 20 ms later as with QUIC's default of 25 ms.
TEST_F(QuicDatagramRepairTest, ALoneLossOnA20msPathIsRepairedWithinThreeRoundTripsAnd15ms) {
  const auto certificate = makeCertificate();
  startServer(certificate, simulatedSettings(0ms));
  LossyProxy proxy(io_, server_->localEndpoint(), 1 << 30, 0);
  auto client = connect(pinned(certificate), simulatedSettings(0ms), {asio::ip::address_v6::any(), 0}, false,
                        proxy.endpoint());
  ASSERT_TRUE(connected(client));
  proxy.delayToClient(clock_, 20ms);
  // Lone frames a while apart: the round trip estimate settles on the path.
  for (std::uint8_t i = 0; i < 40; ++i) {
    ASSERT_FALSE(client.connection->sendDatagram(patternBytes(100, i)));
    runSimulatedUntil([] { return false; }, 50ms);
  }

  const Bytes payload = patternBytes(1000, 42);
  proxy.dropNextToServerLargerThan(900);
  const auto sentAt = clock_->now();
  ASSERT_FALSE(client.connection->sendDatagram(payload));
  const auto& echoed = client.recorder->datagrams;
  ASSERT_TRUE(runSimulatedUntil([&] { return std::count(echoed.begin(), echoed.end(), payload) == 1; }, 2s));
  EXPECT_LT(clock_->now() - sentAt, 3 * 20ms + 15ms);
  EXPECT_EQ(proxy.droppedChosen(), 1);
  EXPECT_EQ(client.connection->datagramRepairCounters().repaired, 1u);
}

}  // namespace
}  // namespace tolvane::transport::quic::testing
