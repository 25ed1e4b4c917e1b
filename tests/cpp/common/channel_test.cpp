/*
 * Pins down how the two ends of a channel behave: the order of items, what the receiver is told
 * when nothing is queued, when wake-ups run, and how batches and counts treat a limit. One test
 * moves the sender to a second thread; the others keep both ends on one, so their results do not
 * depend on timing.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tolvane {
namespace {

TEST(Channel, DeliversInOrderThenReportsDisconnectionOnceDrained) {
  auto [tx, rx] = makeChannel<std::string>();
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  tx.release();
  std::string item;
  EXPECT_EQ(rx.tryReceive(item), TryReceive::Item);
  EXPECT_EQ(item, "a");
  EXPECT_EQ(rx.tryReceive(item), TryReceive::Item);
  EXPECT_EQ(item, "b");
  // The end is reported only now, because both items sent before release() had to come out first.
  EXPECT_EQ(rx.tryReceive(item), TryReceive::Disconnected);
}

TEST(Channel, EmptyWhileSenderLivesAndSendFailsOnceReceiverIsGone) {
  auto [tx, rx] = makeChannel<int>();
  int item = 0;
  EXPECT_EQ(rx.tryReceive(item), TryReceive::Empty);
  rx.release();
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.receiverAlive());
}

TEST(Channel, WakeupRunsOnSendOnWakeAndOnRelease) {
  auto [tx, rx] = makeChannel<int>();
  int wakeups = 0;
  rx.setWakeup([&] { ++wakeups; });
  tx.send(1);
  tx.wake();
  tx.release();
  // One wake-up each for the send, the bare wake() and the release.
  EXPECT_EQ(wakeups, 3);
}

TEST(Channel, DrainTakesEverythingQueued) {
  auto [tx, rx] = makeChannel<int>();
  std::vector<int> out;
  EXPECT_EQ(rx.drainInto(out), TryReceive::Empty);
  for (int i = 0; i < 5; ++i) tx.send(i);
  EXPECT_EQ(rx.drainInto(out), TryReceive::Item);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  tx.release();
  EXPECT_EQ(rx.drainInto(out), TryReceive::Disconnected);
}

TEST(Channel, BatchesGoInWholeOrNotAtAll) {
  auto [tx, rx] = makeChannel<int>();
  int wakeups = 0;
  rx.setWakeup([&] { ++wakeups; });
  EXPECT_EQ(tx.sendAll(std::vector<int>{1, 2, 3}, 4), Sender<int>::Batch::Queued);
  // Three items wait, so two more would make five against a limit of four, and neither goes in.
  // The single item sent next brings the queue to exactly four, which is allowed.
  EXPECT_EQ(tx.sendAll(std::vector<int>{4, 5}, 4), Sender<int>::Batch::Full);
  EXPECT_EQ(tx.sendAll(std::vector<int>{4}, 4), Sender<int>::Batch::Queued);
  // A batch wakes the receiver once, whatever its size, and a refused one not at all.
  EXPECT_EQ(wakeups, 2);
  std::vector<int> out;
  rx.drainInto(out);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
  rx.release();
  EXPECT_EQ(tx.sendAll(std::vector<int>{6}, 4), Sender<int>::Batch::Closed);
}

TEST(Channel, OneProducerOneConsumerAcrossThreadsLosesNothing) {
  auto [tx, rx] = makeChannel<int>();
  constexpr int kCount = 100000;
  std::thread producer([&tx = tx] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send(i));
    tx.release();
  });
  int expected = 0;
  int item = 0;
  for (;;) {
    auto r = rx.tryReceive(item);
    // Empty just means the producer is behind, so the loop polls again; Disconnected comes after
    // the last item, so leaving here loses nothing.
    if (r == TryReceive::Disconnected) break;
    if (r == TryReceive::Item) {
      ASSERT_EQ(item, expected);
      ++expected;
    }
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
}

TEST(Channel, SenderCountsWhatItPushedAndSeesWhatWaits) {
  auto [tx, rx] = makeChannel<int>();
  tx.send(1);
  EXPECT_EQ(tx.sendAll(std::vector<int>{2, 3}, 8), Sender<int>::Batch::Queued);
  EXPECT_EQ(tx.sendAll(std::vector<int>{4, 5}, 4), Sender<int>::Batch::Full);  // none of a refused batch counts
  EXPECT_EQ(tx.pushedCount(), 3u);
  EXPECT_EQ(tx.queued(), 3u);
  std::vector<int> out;
  rx.drainInto(out);
  EXPECT_EQ(tx.queued(), 0u);
  EXPECT_EQ(tx.pushedCount(), 3u) << "taking items does not change what was pushed";
  rx.release();
  EXPECT_FALSE(tx.send(6));
  EXPECT_EQ(tx.pushedCount(), 3u);
}

}  // namespace
}  // namespace tolvane
