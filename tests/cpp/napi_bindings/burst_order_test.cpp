#include "napi_bindings/burst_order.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::napi {
namespace {

// "F0 E0 F1": frame 0, event 0, frame 1.
std::string render(const std::vector<BurstItem>& order) {
  std::string out;
  for (const auto& item : order) {
    if (!out.empty()) out += ' ';
    out += (item.kind == BurstItem::Kind::Frame ? 'F' : 'E') + std::to_string(item.index);
  }
  return out;
}

struct BurstCase {
  const char* name;
  std::vector<std::uint64_t> eventFramesBefore;
  std::size_t frames;
  std::uint64_t framesTaken;
  const char* expected;
};

class BurstOrderTest : public ::testing::TestWithParam<BurstCase> {};

TEST_P(BurstOrderTest, PlacesEveryEventAfterTheFramesQueuedBeforeIt) {
  const auto& c = GetParam();
  EXPECT_EQ(render(orderBurst(c.eventFramesBefore, c.frames, c.framesTaken)), c.expected);
}

constexpr std::uint64_t kAfterAll = UINT64_MAX;

INSTANTIATE_TEST_SUITE_P(
    Cases, BurstOrderTest,
    ::testing::Values(BurstCase{"FramesOnly", {}, 3, 0, "F0 F1 F2"},
                      BurstCase{"EventsOnly", {0, 0}, 0, 0, "E0 E1"},
                      BurstCase{"EventBeforeAnyFrame", {0}, 2, 0, "E0 F0 F1"},
                      BurstCase{"EventBetweenFrames", {1}, 3, 0, "F0 E0 F1 F2"},
                      BurstCase{"CountsContinueFromEarlierBursts", {11, 12}, 3, 10, "F0 E0 F1 E1 F2"},
                      // Frames taken in an earlier burst are already out.
                      BurstCase{"EventForFramesAlreadyDelivered", {5}, 2, 10, "E0 F0 F1"},
                      // The end comes after everything, whatever is left.
                      BurstCase{"ClosedAfterAll", {1, kAfterAll}, 3, 0, "F0 E0 F1 F2 E1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::napi
