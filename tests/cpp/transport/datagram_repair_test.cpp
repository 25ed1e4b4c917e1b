// The copies kept for repair alone, on a clock the test holds: what is sent
// again, what is given up, and the memory they hold.
#include "transport/quic/datagram_repair.h"

#include <gtest/gtest.h>

namespace tolvane::transport::quic {
namespace {

using namespace std::chrono_literals;
using Time = DatagramRepair::Time;

constexpr Time kDeadline = 40ms;

OutgoingDatagram datagram(std::uint8_t tag, std::size_t size = 100, std::uint64_t group = 0) {
  return OutgoingDatagram{.payload = Bytes(size, tag), .group = group};
}

DatagramRepairSettings settings(std::size_t budget = 1 << 20) {
  DatagramRepairSettings s;
  s.budgetBytes = budget;
  return s;
}

TEST(DatagramRepairTest, DeadlineIsTwiceTheProbeTimeoutAtLeastTheFloorUnlessSet) {
  DatagramRepair automatic(settings());
  EXPECT_EQ(automatic.deadline(30ms, 60ms), 120ms);
  EXPECT_EQ(automatic.deadline(30ms, 20ms), 60ms);  // never under twice the round trip
  EXPECT_EQ(automatic.deadline(1ms, 5ms), 20ms);
  DatagramRepairSettings fixed = settings();
  fixed.deadline = 7ms;
  EXPECT_EQ(DatagramRepair(fixed).deadline(30ms, 60ms), 7ms);
}

TEST(DatagramRepairTest, AckedCopiesAreFreed) {
  DatagramRepair repair(settings());
  for (std::uint64_t id = 0; id < 3; ++id) EXPECT_FALSE(repair.sent(id, datagram(1), 1s, kDeadline));
  EXPECT_EQ(repair.heldCopies(), 3u);
  EXPECT_EQ(repair.heldBytes(), 300u);
  const auto freed = repair.acked(1);
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->size(), 100u);  // the buffer comes back for reuse
  repair.acked(0);
  repair.acked(2);
  EXPECT_EQ(repair.heldCopies(), 0u);
  EXPECT_EQ(repair.heldBytes(), 0u);
  EXPECT_FALSE(repair.acked(2));  // acknowledged twice: nothing more to free
  EXPECT_EQ(repair.counters().givenUp, 0u);
}

struct LossCase {
  const char* name;
  Time lostAfter;     // since the first transmission
  unsigned resends;   // times it was already sent again
  bool sentAgain;
};

class DatagramRepairLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(DatagramRepairLossTest, SentAgainOnlyWhileYoungAndNotTooOften) {
  const auto& c = GetParam();
  DatagramRepair repair(settings());
  OutgoingDatagram d = datagram(9);
  d.firstSent = 1s;
  d.resends = c.resends;
  repair.sent(5, std::move(d), 1s, kDeadline);
  const auto again = repair.lost(5, 1s + c.lostAfter, kDeadline);
  EXPECT_EQ(again.has_value(), c.sentAgain);
  if (again) {
    EXPECT_EQ(again->payload, Bytes(100, 9));
    EXPECT_EQ(again->resends, c.resends + 1);
    EXPECT_EQ(again->firstSent, 1s);  // age counts from the first transmission
  }
  EXPECT_EQ(repair.counters().givenUp, c.sentAgain ? 0u : 1u);
  EXPECT_EQ(repair.heldCopies(), 0u);  // a lost copy is handed out or dropped
  EXPECT_EQ(repair.heldBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DatagramRepairLossTest,
                         ::testing::Values(LossCase{"Young", 10ms, 0, true},
                                           LossCase{"JustBeforeTheDeadline", 39ms, 0, true},
                                           LossCase{"AtTheDeadline", 40ms, 0, false},
                                           LossCase{"SecondLoss", 20ms, 1, true},
                                           LossCase{"ThirdLoss", 20ms, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DatagramRepairTest, LossOfAnUnknownOrFreedDatagramIsGivenUp) {
  DatagramRepair repair(settings());
  repair.sent(0, datagram(1), 1s, kDeadline);
  repair.acked(0);
  EXPECT_FALSE(repair.lost(0, 1s, kDeadline));
  EXPECT_FALSE(repair.lost(77, 1s, kDeadline));
  EXPECT_EQ(repair.counters().givenUp, 2u);
}

TEST(DatagramRepairTest, CopiesPastTheDeadlineAreDroppedAsNewOnesGoOut) {
  DatagramRepair repair(settings());
  repair.sent(0, datagram(1), 1s, kDeadline);
  repair.sent(1, datagram(2), 1s + kDeadline, kDeadline);
  EXPECT_EQ(repair.heldCopies(), 1u);
  EXPECT_EQ(repair.counters().copiesDropped, 0u);  // only budget drops are counted
  EXPECT_FALSE(repair.lost(0, 1s + kDeadline, kDeadline));
  EXPECT_TRUE(repair.lost(1, 1s + kDeadline, kDeadline));
}

// Sustained loss with no acknowledgement at all: the copies never exceed
// the budget, the oldest go first, and each drop is counted.
TEST(DatagramRepairTest, ByteBudgetBoundsTheCopiesOldestFirst) {
  constexpr std::size_t kBudget = 10 * 1000;
  DatagramRepair repair(settings(kBudget));
  for (std::uint64_t id = 0; id < 1000; ++id) {
    repair.sent(id, datagram(static_cast<std::uint8_t>(id), 1000), 1s, kDeadline);
    ASSERT_LE(repair.heldBytes(), kBudget);
  }
  EXPECT_EQ(repair.heldCopies(), 10u);
  EXPECT_EQ(repair.counters().copiesDropped, 990u);
  EXPECT_FALSE(repair.lost(0, 1s, kDeadline));    // its copy is gone
  EXPECT_TRUE(repair.lost(999, 1s, kDeadline));   // the newest is kept
  DatagramRepair tiny(settings(10));
  EXPECT_TRUE(tiny.sent(0, datagram(1, 11), 1s, kDeadline));  // larger than the budget: not kept
  EXPECT_EQ(tiny.heldBytes(), 0u);
}

// A chunk given up means its frame cannot be rebuilt: the other chunks of
// that frame are not repaired, nor kept; other frames are not affected.
TEST(DatagramRepairTest, ChunksOfAFrameLostBeyondRepairAreNotRepaired) {
  DatagramRepair repair(settings());
  OutgoingDatagram old = datagram(1, 100, /*group=*/7);
  old.firstSent = 1s - kDeadline;  // already a repair, now past its deadline
  old.resends = 1;
  repair.sent(0, std::move(old), 1s, 10 * kDeadline);
  repair.sent(1, datagram(2, 100, 7), 1s, 10 * kDeadline);
  repair.sent(2, datagram(3, 100, 8), 1s, 10 * kDeadline);
  EXPECT_FALSE(repair.lost(0, 1s, kDeadline));
  EXPECT_EQ(repair.heldCopies(), 1u);  // group 7's other copy went with it
  EXPECT_FALSE(repair.lost(1, 1s, kDeadline));
  EXPECT_TRUE(repair.lost(2, 1s, kDeadline));
  // A chunk of the lost frame that goes out only now is not kept either,
  // and a queued repair of it is dropped before it goes out.
  EXPECT_TRUE(repair.sent(3, datagram(4, 100, 7), 1s, kDeadline));
  OutgoingDatagram queued = datagram(5, 100, 7);
  queued.firstSent = 1s;
  EXPECT_TRUE(repair.expired(queued, 1s, kDeadline));
  EXPECT_EQ(repair.counters().givenUp, 3u);
}

TEST(DatagramRepairTest, QueuedRepairExpiresAtTheDeadline) {
  DatagramRepair repair(settings());
  OutgoingDatagram queued = datagram(1);
  queued.firstSent = 1s;
  EXPECT_FALSE(repair.expired(queued, 1s + kDeadline - 1ns, kDeadline));
  EXPECT_TRUE(repair.expired(queued, 1s + kDeadline, kDeadline));
  EXPECT_EQ(repair.counters().givenUp, 1u);
}

// QUIC declared it lost, it went out again, and then its first copy was
// acknowledged after all: the peer got it twice.
TEST(DatagramRepairTest, FirstCopyAcknowledgedAfterARepairCountsADuplicate) {
  DatagramRepairCounters totals;
  DatagramRepair repair(settings(), &totals);
  repair.sent(0, datagram(1), 1s, kDeadline);
  auto again = repair.lost(0, 1s + 5ms, kDeadline);
  ASSERT_TRUE(again);
  repair.resent(*again);
  repair.sent(1, std::move(*again), 1s + 5ms, kDeadline);
  repair.acked(0);
  repair.acked(1);
  EXPECT_EQ(repair.counters().repaired, 1u);
  EXPECT_EQ(repair.counters().duplicates, 1u);
  EXPECT_EQ(totals.repaired, 1u);  // totals shared by connections count too
  EXPECT_EQ(totals.duplicates, 1u);
  EXPECT_EQ(repair.heldCopies(), 0u);
}

// The holdoff waits for a copy overtaken by later packets; one out for the
// reorder limit (a probe timeout) or longer when found lost was found by a
// probe, and goes again at once.
TEST(DatagramRepairTest, HoldoffIsSkippedForACopyOutLongerThanTheReorderLimit) {
  struct Case {
    std::chrono::milliseconds lostAfter;
    bool atOnce;
  };
  for (const auto c : {Case{5ms, false}, Case{29ms, false}, Case{30ms, true}, Case{35ms, true}}) {
    DatagramRepair repair(settings());
    repair.sent(0, datagram(1), 1s, kDeadline);
    const auto again = repair.lost(0, 1s + c.lostAfter, kDeadline, 2ms, 30ms);
    EXPECT_EQ(again.has_value(), c.atOnce) << c.lostAfter.count();
    EXPECT_EQ(repair.nextDue() != DatagramRepair::Time::max(), !c.atOnce) << c.lostAfter.count();
  }
}

// A repair may wait in the queue (the congestion window is full) after its
// holdoff: the late acknowledgement of the first copy that comes meanwhile
// keeps it from going out; the peer has the datagram already.
TEST(DatagramRepairTest, AQueuedRepairIsCancelledByALateAcknowledgement) {
  DatagramRepair repair(settings());
  EXPECT_FALSE(repair.sent(0, datagram(1), 1s, kDeadline));
  EXPECT_FALSE(repair.lost(0, 1s + 5ms, kDeadline, 2ms));
  auto queued = repair.takeDue(1s + 7ms, kDeadline);
  ASSERT_TRUE(queued);
  EXPECT_FALSE(repair.expired(*queued, 1s + 8ms, kDeadline));  // young, and nothing acknowledged yet
  repair.acked(0);
  EXPECT_TRUE(repair.expired(*queued, 1s + 9ms, kDeadline));
  EXPECT_EQ(repair.counters().cancelled, 1u);
  EXPECT_EQ(repair.counters().repaired, 0u);
  EXPECT_EQ(repair.counters().duplicates, 0u);
  EXPECT_EQ(repair.counters().givenUp, 0u);
}

// A repair that went out and was lost in turn: once the first copy is
// acknowledged after all, neither the queued second repair nor the copy it
// was made of is sent again.
TEST(DatagramRepairTest, NoCopyGoesOutOnceAnEarlierOneIsAcknowledged) {
  DatagramRepair repair(settings());
  EXPECT_FALSE(repair.sent(0, datagram(1), 1s, kDeadline));
  auto first = repair.lost(0, 1s + 5ms, kDeadline);
  ASSERT_TRUE(first);
  repair.resent(*first);
  EXPECT_FALSE(repair.sent(1, std::move(*first), 1s + 5ms, kDeadline));
  auto second = repair.lost(1, 1s + 10ms, kDeadline);
  ASSERT_TRUE(second);
  repair.acked(0);  // the first copy was only late
  EXPECT_TRUE(repair.expired(*second, 1s + 11ms, kDeadline));
  EXPECT_EQ(repair.counters().duplicates, 1u);  // the first repair had gone out

  // Kept rather than queued: found lost after the acknowledgement, it is
  // not handed out again either.
  EXPECT_FALSE(repair.sent(2, datagram(2), 2s, kDeadline));
  auto again = repair.lost(2, 2s + 5ms, kDeadline);
  ASSERT_TRUE(again);
  repair.resent(*again);
  EXPECT_FALSE(repair.sent(3, std::move(*again), 2s + 5ms, kDeadline));
  repair.acked(2);
  EXPECT_FALSE(repair.lost(3, 2s + 10ms, kDeadline));
  EXPECT_EQ(repair.counters().repaired, 2u);
  EXPECT_EQ(repair.counters().givenUp, 0u);
  EXPECT_EQ(repair.heldCopies(), 0u);
}

TEST(DatagramRepairTest, DisabledKeepsNothing) {
  DatagramRepairSettings off = settings();
  off.enabled = false;
  DatagramRepair repair(off);
  EXPECT_TRUE(repair.sent(0, datagram(1), 1s, kDeadline));
  EXPECT_EQ(repair.heldCopies(), 0u);
  EXPECT_FALSE(repair.lost(0, 1s, kDeadline));
  EXPECT_EQ(repair.counters().givenUp, 0u);
}

// A datagram declared lost waits out its holdoff: its late acknowledgement
// (it was only reordered) cancels the repair; without one it goes out.
TEST(DatagramRepairTest, AHeldOffRepairGoesOutUnlessItsAcknowledgementComesFirst) {
  DatagramRepair repair(settings());
  EXPECT_FALSE(repair.sent(0, datagram(1), 1s, kDeadline));
  EXPECT_FALSE(repair.sent(1, datagram(2), 1s, kDeadline));
  EXPECT_EQ(repair.nextDue(), Time::max());
  EXPECT_FALSE(repair.lost(0, 1s + 5ms, kDeadline, 2ms));
  EXPECT_FALSE(repair.lost(1, 1s + 5ms, kDeadline, 2ms));
  EXPECT_EQ(repair.nextDue(), 1s + 7ms);
  EXPECT_FALSE(repair.takeDue(1s + 6ms, kDeadline));  // not yet
  repair.acked(0);                                    // reordered, not lost
  const auto due = repair.takeDue(1s + 7ms, kDeadline);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->payload, Bytes(100, 2));
  EXPECT_EQ(due->resends, 1u);
  EXPECT_FALSE(repair.takeDue(1s + 7ms, kDeadline));
  EXPECT_EQ(repair.counters().duplicates, 0u);
  EXPECT_EQ(repair.counters().givenUp, 0u);
}

TEST(DatagramRepairTest, AHeldOffRepairPastItsDeadlineIsGivenUp) {
  DatagramRepair repair(settings());
  EXPECT_FALSE(repair.sent(0, datagram(1), 1s, kDeadline));
  EXPECT_FALSE(repair.lost(0, 1s + 35ms, kDeadline, 10ms));
  EXPECT_FALSE(repair.takeDue(1s + 45ms, kDeadline));
  EXPECT_EQ(repair.counters().givenUp, 1u);
}

// Repairs found needless (the first copy acknowledged after it went out
// again) stretch the holdoff while they are a quarter or more of the repairs
// since the last change; a path that loses (most repairs needed) keeps it,
// and shortens it again; ten seconds without a needless one shorten it too.
TEST(DatagramRepairTest, NeedlessRepairsStretchTheHoldoffUsefulOnesAndTimeShrinkIt) {
  DatagramRepair repair(settings());
  EXPECT_EQ(repair.holdoffScale(1s), 1u);
  std::uint64_t id = 0;
  const auto repairOnce = [&](Time at, bool needless) {
    const std::uint64_t first = id++;
    EXPECT_FALSE(repair.sent(first, datagram(1), at, kDeadline));
    auto again = repair.lost(first, at, kDeadline);
    ASSERT_TRUE(again);
    repair.resent(*again);
    const std::uint64_t copy = id++;
    EXPECT_FALSE(repair.sent(copy, std::move(*again), at, kDeadline));
    repair.acked(copy);
    if (needless) repair.acked(first);  // the first copy arrived after all
  };
  for (unsigned expected : {2u, 4u, 8u, 16u, 32u, 32u}) {
    repairOnce(2s, true);
    EXPECT_EQ(repair.holdoffScale(2s), expected);
  }
  EXPECT_EQ(repair.counters().duplicates, 6u);
  // Lossy, not reordering: one needless in twenty.
  for (int i = 0; i < 20; ++i) {
    repairOnce(3s, i == 10);
    EXPECT_EQ(repair.holdoffScale(3s), 32u) << "repair " << i;
  }
  for (int i = 0; i < 12; ++i) repairOnce(3s, false);
  EXPECT_EQ(repair.holdoffScale(3s), 16u);  // 32 repairs, one needless
  EXPECT_EQ(repair.holdoffScale(12s), 16u);
  EXPECT_EQ(repair.holdoffScale(13s), 8u);  // ten seconds without a needless repair
  EXPECT_EQ(repair.holdoffScale(14s), 8u);
}

}  // namespace
}  // namespace tolvane::transport::quic
