// The fair queue in simulated time: who goes next, what is trimmed and why.
#include "protocol/fair_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tolvane::protocol {
namespace {

using namespace std::chrono_literals;
using TimePoint = FairQueue::TimePoint;

struct Step {
  enum Op { Push, Pop, PopAll } op;
  char flow = 0;            // Push: the flow, also the frame's label
  std::size_t bytes = 0;    // Push: the frame's bytes, split over its datagrams
  std::size_t datagrams = 1;
  int ms = 0;               // when, from the start
};

Step push(char flow, std::size_t bytes, int ms = 0, std::size_t datagrams = 1) {
  return {Step::Push, flow, bytes, datagrams, ms};
}
Step pop(int ms) { return {Step::Pop, 0, 0, 1, ms}; }
Step popAll(int ms) { return {Step::PopAll, 0, 0, 1, ms}; }

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::string served;  // frames as they left: "a0 b0 a1"
  FairQueueDrops drops;
  FairQueueLimits limits{};
};

// Frame n of flow f: every datagram starts with f and n, so the runner can
// tell which frame came out and that it came out whole.
struct Runner {
  explicit Runner(const FairQueueLimits& limits) : queue(limits) {}

  void run(const Step& step) {
    const TimePoint at = start + std::chrono::milliseconds(step.ms);
    if (step.op == Step::Push) {
      const std::string label = std::string(1, step.flow) + std::to_string(next[step.flow]++);
      std::vector<Bytes> datagrams;
      for (std::size_t i = 0; i < step.datagrams; ++i) {
        Bytes datagram(step.bytes / step.datagrams, 0);
        datagram[0] = static_cast<std::uint8_t>(step.flow);
        datagram[1] = static_cast<std::uint8_t>(next[step.flow] - 1);
        datagram[2] = static_cast<std::uint8_t>(i);
        datagrams.push_back(datagram);
      }
      pushed[label] = datagrams;
      queue.push(static_cast<FlowKey>(step.flow), std::move(datagrams), at);
      return;
    }
    do {
      auto frame = queue.pop(at);
      if (!frame) return;
      ASSERT_FALSE(frame->empty());
      const std::string label = std::string(1, static_cast<char>((*frame)[0][0])) + std::to_string((*frame)[0][1]);
      EXPECT_EQ(*frame, pushed[label]) << label << " left whole, its datagrams in order";
      served += (served.empty() ? "" : " ") + label;
    } while (step.op == Step::PopAll);
  }

  TimePoint start{std::chrono::hours(1)};
  FairQueue queue;
  std::map<char, int> next;
  std::map<std::string, std::vector<Bytes>> pushed;
  std::string served;
};

class FairQueueTable : public ::testing::TestWithParam<Case> {};

TEST_P(FairQueueTable, ServesAndTrims) {
  Runner runner(GetParam().limits);
  for (const Step& step : GetParam().steps) runner.run(step);
  EXPECT_EQ(runner.served, GetParam().served);
  const FairQueueDrops& drops = runner.queue.drops();
  EXPECT_EQ(drops.trimmed, GetParam().drops.trimmed);
  EXPECT_EQ(drops.stale, GetParam().drops.stale);
  EXPECT_EQ(drops.overflow, GetParam().drops.overflow);
}

FairQueueLimits patient() {
  FairQueueLimits limits;
  limits.maxWait = 10s;  // CoDel alone decides
  return limits;
}

FairQueueLimits bounded(std::size_t bytes) {
  FairQueueLimits limits;
  limits.maxBytes = bytes;
  return limits;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FairQueueTable,
    ::testing::Values(
        Case{"OneFlowIsServedInOrderEachFrameWhole",
             {push('a', 3000, 0, 3), push('a', 60), push('a', 2000, 0, 2), popAll(0)},
             "a0 a1 a2",
             {}},
        // a has a backlog and has had its turns; b's ping arrives to an empty
        // queue and leaves next, not behind a's backlog.
        Case{"APingOfANewFlowGoesAheadOfABacklog",
             {push('a', 1500), push('a', 1500), push('a', 1500), push('a', 1500), push('a', 1500), pop(0), pop(0),
              pop(0), push('b', 64), popAll(0)},
             "a0 a1 a2 b0 a3 a4",
             {}},
        // Turns are measured in bytes: two half-size frames per full-size one.
        Case{"TurnsAreMeasuredInBytes",
             {push('a', 1514), push('a', 1514), push('a', 1514), push('b', 757), push('b', 757), push('b', 757),
              push('b', 757), push('b', 757), push('b', 757), popAll(0)},
             "a0 b0 b1 a1 b2 b3 a2 b4 b5",
             {}},
        // CoDel: above the target since the first look at 10 ms, the flow
        // loses a head once an interval later (120 ms), and the next one
        // interval/sqrt(2) after that.
        Case{"AStandingQueueIsTrimmedFromItsHeadOnceAboveTheTargetForAnInterval",
             {push('a', 1000), push('a', 1000), push('a', 1000), push('a', 1000), push('a', 1000), push('a', 1000),
              push('a', 1000), push('a', 1000), push('a', 1000), push('a', 1000), pop(10), pop(50), pop(120), pop(130),
              pop(220), pop(221)},
             "a0 a1 a3 a4 a6 a7",
             {.trimmed = 2},
             patient()},
        // A head under the target before the interval is over starts the
        // count again: at 200 ms the flow has been above for 97 ms only.
        Case{"AQueueThatFallsBelowTheTargetStartsItsIntervalAgain",
             {push('a', 1000), push('a', 1000), push('a', 1000, 100), push('a', 1000, 100), push('a', 1000, 100),
              push('a', 1000, 100), pop(10), pop(100), pop(103), pop(200), pop(201), pop(202)},
             "a0 a1 a2 a3 a4 a5",
             {},
             patient()},
        // At most one full frame left behind it: not a standing queue, however
        // long the head waited.
        Case{"AFlowOfAboutOneFrameIsNeverTrimmed",
             {push('a', 400), push('a', 400), pop(10), pop(200)},
             "a0 a1",
             {},
             patient()},
        // Beyond the time bound frames go whatever CoDel says.
        Case{"FramesThatWaitedBeyondTheBoundAreDroppedAsStale",
             {push('a', 100, 0), push('a', 100, 40), push('b', 100, 60), push('a', 100, 80), popAll(150)},
             "a2 b0",
             {.stale = 2}},
        Case{"BeyondTheByteBoundTheFattestFlowLosesItsHead",
             {push('a', 2000), push('a', 2000), push('a', 2000), push('a', 2000), push('b', 2000), popAll(0)},
             "a3 b0",
             {.overflow = 3},
             bounded(5000)},
        Case{"AFrameLargerThanTheBoundStaysUntilAnotherComes",
             {push('a', 6000, 0, 7), push('b', 100), popAll(0)},
             "b0",
             {.overflow = 1},
             bounded(5000)}),
    [](const auto& info) { return info.param.name; });

TEST(FairQueueGauges, CountFramesDatagramsBytesAndTheOldestHead) {
  FairQueue queue;
  const TimePoint start{std::chrono::hours(1)};
  EXPECT_EQ(queue.headSojourn(start), 0ns);
  queue.push(1, {Bytes(900), Bytes(300)}, start);
  queue.push(2, {Bytes(60)}, start + 3ms);
  queue.push(1, {Bytes(60)}, start + 4ms);
  EXPECT_EQ(queue.frames(), 3u);
  EXPECT_EQ(queue.datagrams(), 4u);
  EXPECT_EQ(queue.bytes(), 1320u);
  EXPECT_EQ(queue.headSojourn(start + 5ms), 5ms);
  ASSERT_TRUE(queue.pop(start + 5ms));  // flow 1's first frame
  EXPECT_EQ(queue.headSojourn(start + 5ms), 2ms);
  EXPECT_EQ(queue.datagrams(), 2u);
  EXPECT_EQ(queue.bytes(), 120u);
  while (queue.pop(start + 5ms)) {
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_EQ(queue.drops().total(), 0u);
}

}  // namespace
}  // namespace tolvane::protocol
