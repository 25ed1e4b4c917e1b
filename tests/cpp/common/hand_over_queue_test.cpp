#include "common/hand_over_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

std::size_t length(const std::string& item) { return item.size(); }

TEST(HandOverQueue, WakesTheConsumerOncePerBatch) {
  HandOverQueue<std::string> queue(16, 1024);
  std::vector<std::string> items{"a", "b"};
  EXPECT_TRUE(queue.push(items, length).wake);
  EXPECT_TRUE(items.empty());
  items = {"c"};
  EXPECT_FALSE(queue.push(items, length).wake) << "a wake-up is already pending";
  std::vector<std::string> taken;
  queue.takeAll(taken);
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c"}));
  items = {"d"};
  EXPECT_TRUE(queue.push(items, length).wake) << "after takeAll the consumer is idle again";
  std::vector<std::string> none;
  EXPECT_FALSE(queue.push(none, length).wake) << "nothing pushed, nothing to wake for";
}

TEST(HandOverQueue, RefusesWholeItemsBeyondEitherBound) {
  struct Case {
    const char* name;
    std::size_t maxItems, maxBytes;
    std::vector<std::string> pushed;
    std::vector<std::string> kept;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"item bound", 2, 1024, {"a", "b", "c"}, {"a", "b"}, {"c"}},
      {"byte bound", 16, 5, {"aaa", "bbb", "c"}, {"aaa", "c"}, {"bbb"}},
      {"an item larger than the byte bound", 16, 4, {"aaaaa", "b"}, {"b"}, {"aaaaa"}},
  };
  for (const Case& c : cases) {
    HandOverQueue<std::string> queue(c.maxItems, c.maxBytes);
    auto items = c.pushed;
    std::vector<std::string> refused;
    const auto pushed = queue.push(items, length, [&](const std::string& item) { refused.push_back(item); });
    EXPECT_EQ(pushed.refused, c.pushed.size() - c.kept.size()) << c.name;
    EXPECT_EQ(refused, c.refused) << c.name;
    std::vector<std::string> taken;
    queue.takeAll(taken);
    EXPECT_EQ(taken, c.kept) << c.name;
    // Taking frees the room.
    items = c.kept;
    EXPECT_EQ(queue.push(items, length).refused, 0u) << c.name;
  }
}

// Several producers, one consumer woken only when told to: nothing queued
// is ever left without a pending wake-up, and nothing is lost or doubled.
TEST(HandOverQueue, EveryItemReachesTheConsumerAcrossThreads) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  HandOverQueue<int> queue(1 << 20, std::size_t(1) << 30);
  std::atomic<int> wakes{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<int> batch;
      for (int i = 0; i < kPerProducer; ++i) {
        batch.push_back(p * kPerProducer + i);
        if (batch.size() == 7 || i + 1 == kPerProducer) {
          if (queue.push(batch, [](int) { return std::size_t(1); }).wake) wakes.fetch_add(1);
        }
      }
    });
  }
  std::vector<bool> seen(kProducers * kPerProducer, false);
  int received = 0;
  int consumed = 0;  // wake-ups acted on
  std::vector<int> taken;
  while (received < kProducers * kPerProducer) {
    if (wakes.load() == consumed) {
      std::this_thread::yield();
      continue;
    }
    ++consumed;
    queue.takeAll(taken);
    for (int value : taken) {
      ASSERT_FALSE(seen[value]) << value;
      seen[value] = true;
      ++received;
    }
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tolvane
