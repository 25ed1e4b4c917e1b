// A receiver whose link is backed up by one bulk flow: the other flows'
// frames for it (of the same sender and of another) do not wait behind the
// bulk, the bulk flow is trimmed at its head once it stays above the
// target, and the metrics show the queue and its drops.
#include <gtest/gtest.h>

#include <string>

#include "relay/metrics_text.h"
#include "relay_fixture.h"

namespace tolvane::relay::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBulkBytes = 900;  // one Frame datagram each
constexpr std::uint8_t kTcp = 6, kIcmp = 1;

// An IPv4 frame from `source` to the receiver C; the IP id field carries `number`.
Bytes ipFrame(const MacAddress& source, std::uint8_t protocol, std::uint16_t number, std::size_t size) {
  Bytes frame = ethernetFrame(kMacC, source, size);
  const Bytes ip = {0x45, 0, 0, 0, static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number), 0, 0,
                    64, protocol, 0, 0, 10, 0, 0, source[5], 10, 0, 0, kMacC[5],
                    0x13, 0x88, 0x00, 0x50};  // ports 5000 -> 80
  std::copy(ip.begin(), ip.end(), frame.begin() + 14);
  return frame;
}
Bytes bulk(std::uint16_t number) { return frameDatagram(ipFrame(kMacA, kTcp, number, kBulkBytes)); }
Bytes ping(const MacAddress& source) { return frameDatagram(ipFrame(source, kIcmp, 0xffff, 98)); }

bool isPing(const Bytes& datagram) { return datagram.size() > 24 && datagram[1 + 23] == kIcmp; }
std::uint16_t numberOf(const Bytes& datagram) {
  return static_cast<std::uint16_t>(datagram[1 + 18] << 8 | datagram[1 + 19]);
}

class BulkToOneReceiver : public RelayTest {
 protected:
  void startWith(RelayConfig config) {
    config.sourceGuard = false;  // the frames' addresses are made up
    start(config);
    a_ = join(kMacA);
    b_ = join(kMacB);
    c_ = join(kMacC);
    c_->setBackedUp(true);
  }

  std::shared_ptr<FakeSession> a_, b_, c_;
};

TEST_F(BulkToOneReceiver, PingsOfOtherFlowsWaitAtMostOneQuantumBehindTheBulk) {
  startWith({});
  for (std::uint16_t i = 0; i < 20; ++i) send(*a_, bulk(i));
  c_->grantRoom(4);  // the bulk flow has had its turns: it is an old flow now
  pump();
  ASSERT_EQ(c_->take().size(), 4u);
  send(*a_, ping(kMacA));  // the bulk sender's own ping, another flow
  send(*b_, ping(kMacB));
  c_->grantRoom(10);
  pump();
  std::size_t bulkBytesBefore = 0;
  std::size_t pings = 0;
  for (const Bytes& datagram : c_->take()) {
    if (!isPing(datagram)) {
      bulkBytesBefore += datagram.size();
      continue;
    }
    ++pings;
    EXPECT_LE(bulkBytesBefore, protocol::FairQueueLimits{}.quantum) << "ping " << pings;
  }
  EXPECT_EQ(pings, 2u);
  EXPECT_EQ(relay_->droppedBackedUp(), 0u);
}

// The bulk sender sends one frame a millisecond, the link takes one every
// two: its flow stays above CoDel's target and loses heads, counted, while
// its newest frames and its order survive.
TEST_F(BulkToOneReceiver, ABulkFlowThatStaysAboveTheTargetIsTrimmedAtItsHead) {
  RelayConfig config;
  config.sendQueue.maxWait = 10s;  // only CoDel trims
  startWith(config);
  constexpr std::uint16_t kFrames = 400;
  std::vector<Bytes> got;
  for (std::uint16_t i = 0; i < kFrames; ++i) {
    now_ += 1ms;
    send(*a_, bulk(i));
    if (i % 2 == 1) {
      c_->grantRoom(1);
      pump();
    }
  }
  c_->setBackedUp(false);
  pump();
  for (Bytes& datagram : c_->take()) got.push_back(std::move(datagram));

  const SendQueueGauges& gauges = relay_->queueGauges();
  EXPECT_GT(gauges.trimmed, 0u);
  EXPECT_EQ(gauges.stale, 0u);
  EXPECT_EQ(gauges.overflow, 0u);
  EXPECT_EQ(relay_->droppedBackedUp(), gauges.trimmed);
  EXPECT_EQ(relay_->counters().droppedFor(DropReason::BackedUp), gauges.trimmed);
  ASSERT_EQ(got.size() + gauges.trimmed, kFrames);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(numberOf(got[i - 1]), numberOf(got[i])) << i;
  EXPECT_EQ(numberOf(got.back()), kFrames - 1);  // from the head: the newest stays
  // CoDel waits an interval before its first drop: the 49 frames the link
  // took in the first 100 ms (one every 2 ms) are all there.
  for (std::uint16_t i = 0; i < 49; ++i) EXPECT_EQ(numberOf(got[i]), i);
}

TEST_F(BulkToOneReceiver, TheMetricsShowTheQueuesAndTheirDrops) {
  startWith({});
  for (std::uint16_t i = 0; i < 3; ++i) send(*a_, bulk(i));
  now_ += 2ms;
  send(*b_, ping(kMacB));
  now_ += 5ms;
  c_->transportQueued = 7;
  relay_->sampleQueues();
  auto render = [this] {
    MetricsSnapshot snapshot;
    snapshot.sendQueues = relay_->queueGauges();
    return renderMetrics(snapshot);
  };
  std::string text = render();
  for (const std::string line :
       {"tolvane_relay_send_queue_frames 4\n", "tolvane_relay_send_queue_bytes 2802\n",
        "tolvane_relay_send_queue_head_sojourn_seconds 0.007\n", "tolvane_relay_transport_queue_datagrams 7\n",
        "tolvane_relay_send_queue_dropped_total{cause=\"stale\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  now_ += 200ms;  // beyond the time bound: all four go once the link looks again
  c_->grantRoom(1);
  pump();
  EXPECT_TRUE(c_->take().empty());
  text = render();
  for (const std::string line :
       {"tolvane_relay_send_queue_frames 0\n", "tolvane_relay_send_queue_bytes 0\n",
        "tolvane_relay_send_queue_dropped_total{cause=\"stale\"} 4\n",
        "tolvane_relay_send_queue_dropped_total{cause=\"trimmed\"} 0\n",
        "tolvane_relay_send_queue_dropped_total{cause=\"overflow\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

}  // namespace
}  // namespace tolvane::relay::testing
