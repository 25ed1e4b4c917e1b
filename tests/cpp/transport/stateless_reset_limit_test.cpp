#include "transport/quic/stateless_reset_limit.h"

#include <gtest/gtest.h>

namespace tolvane::transport::quic {
namespace {

using namespace std::chrono_literals;
using Clock = StatelessResetLimit::Clock;

int takeAll(StatelessResetLimit& limit, Clock::time_point at, int tries) {
  int taken = 0;
  for (int i = 0; i < tries; ++i) taken += limit.take(at) ? 1 : 0;
  return taken;
}

TEST(StatelessResetLimitTest, AllowsABurstThenTheRate) {
  const Clock::time_point t0{1h};
  StatelessResetLimit limit(10, 4);
  EXPECT_EQ(takeAll(limit, t0, 100), 4);
  EXPECT_EQ(takeAll(limit, t0 + 99ms, 100), 0);
  EXPECT_EQ(takeAll(limit, t0 + 100ms, 100), 1);
  // Half an interval now and half later make one token: nothing is lost to rounding.
  EXPECT_EQ(takeAll(limit, t0 + 150ms, 100), 0);
  EXPECT_EQ(takeAll(limit, t0 + 200ms, 100), 1);
}

TEST(StatelessResetLimitTest, IdleTimeRefillsNoMoreThanTheBurst) {
  const Clock::time_point t0{1h};
  StatelessResetLimit limit(10, 4);
  EXPECT_EQ(takeAll(limit, t0, 100), 4);
  EXPECT_EQ(takeAll(limit, t0 + 1h, 100), 4);
}

TEST(StatelessResetLimitTest, AnySecondStaysWithinBurstPlusRate) {
  const Clock::time_point t0{1h};
  StatelessResetLimit limit(256, 256);
  int taken = 0;
  for (auto t = t0; t < t0 + 1s; t += 1ms) taken += takeAll(limit, t, 10);
  EXPECT_LE(taken, 256 + 256);
  EXPECT_GE(taken, 256 + 255);
}

TEST(StatelessResetLimitTest, AClockSteppingBackGivesNothing) {
  const Clock::time_point t0{1h};
  StatelessResetLimit limit(10, 2);
  EXPECT_EQ(takeAll(limit, t0, 100), 2);
  EXPECT_EQ(takeAll(limit, t0 - 10s, 100), 0);
  EXPECT_EQ(takeAll(limit, t0 + 100ms, 100), 1);
}

}  // namespace
}  // namespace tolvane::transport::quic
