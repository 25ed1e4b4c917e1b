#include "common/wake_event.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

class WakeEventTest : public ::testing::Test {
 protected:
  // Each waiter counts its wake-ups and waits again, `rounds` times.
  void spawnWaiter(int& wakes, int rounds) {
    asio::co_spawn(
        io_,
        [this, &wakes, rounds]() -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) {
            co_await event_.wait();
            ++wakes;
          }
        },
        asio::detached);
  }

  // Runs what is ready; a parked waiter keeps nothing else busy.
  void settle() {
    io_.restart();
    io_.run_for(20ms);
  }

  asio::io_context io_;
  WakeEvent event_{io_.get_executor()};
};

TEST_F(WakeEventTest, WaitersParkUntilWokenAndAgainAfter) {
  int first = 0;
  int second = 0;
  spawnWaiter(first, 2);
  spawnWaiter(second, 2);
  settle();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);

  event_.wakeAll();
  settle();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  // The waits that followed park again: one wakeAll wakes each waiter once.
  settle();
  EXPECT_EQ(first, 1);

  event_.wakeAll();
  settle();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
}

// A wakeAll with nobody waiting is not remembered for a later waiter.
TEST_F(WakeEventTest, AWakeWithoutWaitersIsNotKept) {
  event_.wakeAll();
  int wakes = 0;
  spawnWaiter(wakes, 1);
  settle();
  EXPECT_EQ(wakes, 0);
  event_.wakeAll();
  settle();
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace tolvane
