// A value replaced on one thread while others read it.
#include "common/published_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/race.h"

namespace tolvane {
namespace {

// Every field tells the same number: a reader that saw parts of two
// snapshots would find them differ.
struct Numbered {
  int number = 0;
  std::vector<int> copies;
};

Numbered numbered(int n) { return {n, std::vector<int>(8 + n % 8, n)}; }

bool whole(const Numbered& value) {
  for (int copy : value.copies) {
    if (copy != value.number) return false;
  }
  return value.copies.size() == std::size_t(8 + value.number % 8);
}

TEST(PublishedSnapshot, EachInstanceIsReadAsItselfOnOneThread) {
  auto a = std::make_unique<PublishedSnapshot<Numbered>>(numbered(1));
  auto b = std::make_unique<PublishedSnapshot<Numbered>>(numbered(2));
  EXPECT_EQ(a->read().number, 1);
  EXPECT_EQ(b->read().number, 2);
  EXPECT_EQ(a->read().number, 1);
  a->publish(numbered(3));
  EXPECT_EQ(a->read().number, 3);
  // A new instance, perhaps where the old one was, starts from its own value.
  a.reset();
  a = std::make_unique<PublishedSnapshot<Numbered>>(numbered(4));
  EXPECT_EQ(a->read().number, 4);
  EXPECT_EQ(b->read().number, 2);
}

TEST(PublishedSnapshotThreads, ReadersSeeWholeSnapshotsInTheOrderPublished) {
  constexpr int kReaders = 3;
  constexpr int kReadsEach = 20000;
  PublishedSnapshot<Numbered> cell(numbered(0));
  std::vector<int> broken(kReaders, 0);
  std::vector<int> backwards(kReaders, 0);
  const int published = testing::raceReadersAgainstWriter(
      kReaders,
      [&](int r) {
        // Start once publishing has: the reads then overlap the publications.
        while (cell.read().number == 0) std::this_thread::yield();
        int last = 0;
        for (int i = 0; i < kReadsEach; ++i) {
          const Numbered& value = cell.read();
          if (!whole(value)) ++broken[r];
          if (value.number < last) ++backwards[r];
          last = value.number;
        }
      },
      [&](int n) { cell.publish(numbered(n)); });
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(broken[r], 0) << "reader " << r;
    EXPECT_EQ(backwards[r], 0) << "reader " << r;
  }
  EXPECT_EQ(cell.read().number, published);
}

TEST(PublishedSnapshotThreads, UpdatesFromSeveralThreadsAreNoneLost) {
  constexpr int kThreads = 3;
  constexpr int kUpdatesEach = 2000;
  PublishedSnapshot<Numbered> cell(numbered(0));
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kUpdatesEach; ++i) cell.update([](Numbered& value) { value = numbered(value.number + 1); });
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(cell.read().number, kThreads * kUpdatesEach);
  EXPECT_TRUE(whole(*cell.load()));
}

}  // namespace
}  // namespace tolvane
