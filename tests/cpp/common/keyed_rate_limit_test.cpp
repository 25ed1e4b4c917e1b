#include "common/keyed_rate_limit.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  auto function() {
    return [this] { return now; };
  }
};

TEST(KeyedRateLimit, AllowsABurstOfRateThenRefillsWithTime) {
  ManualClock clock;
  KeyedRateLimit<int> limit(3, 16, clock.function());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.take(1)) << i;
  EXPECT_FALSE(limit.take(1));
  EXPECT_TRUE(limit.take(2)) << "keys are independent";
  clock.now += 340ms;  // a little over one token
  EXPECT_TRUE(limit.take(1));
  EXPECT_FALSE(limit.take(1));
  clock.now += 1h;  // refills up to the burst, no further
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.take(1)) << i;
  EXPECT_FALSE(limit.take(1));
}

TEST(KeyedRateLimit, AFullTableForgetsRefilledKeysAndRefusesNewOnesOtherwise) {
  ManualClock clock;
  KeyedRateLimit<int> limit(1, 2, clock.function());
  EXPECT_TRUE(limit.take(1));
  EXPECT_TRUE(limit.take(2));
  EXPECT_FALSE(limit.take(3)) << "no bucket can be given up yet";
  EXPECT_EQ(limit.size(), 2u);
  clock.now += 2s;
  EXPECT_TRUE(limit.take(3));
  EXPECT_LE(limit.size(), 2u);
}

TEST(KeyedRateLimit, ZeroRateMeansNoLimit) {
  ManualClock clock;
  KeyedRateLimit<int> limit(0, 1, clock.function());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(limit.take(i));
}

}  // namespace
}  // namespace tolvane
