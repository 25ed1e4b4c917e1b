#include "common/spin_advisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

struct GapCase {
  const char* name;
  std::vector<std::chrono::nanoseconds> gaps;  // one after another
  bool spins;                                  // afterwards
};

class SpinAdvisorTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(SpinAdvisorTest, SpinsOnlyWhileWorkKeepsComingWithinTheWindow) {
  SpinAdvisor advisor(100us);
  for (auto gap : GetParam().gaps) advisor.workArrivedAfter(gap);
  EXPECT_EQ(advisor.spinFor(), GetParam().spins ? 100us : 0ns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpinAdvisorTest,
    ::testing::Values(
        GapCase{"NeverAtStart", {}, false},
        GapCase{"NotAfterThreeQuickReplies", {40us, 40us, 40us}, false},
        GapCase{"AfterFourQuickReplies", {40us, 40us, 40us, 100us}, true},
        // A steady stream a few milliseconds apart, or an idle link.
        GapCase{"NeverForLongGaps", {2ms, 2ms, 2ms, 2ms, 2ms, 2ms}, false},
        // One hiccup in a quick exchange keeps it polling ...
        GapCase{"KeepsThroughOneSlowReply", {40us, 40us, 40us, 40us, 40us, 40us, 5ms}, true},
        // ... a few slow ones stop it ...
        GapCase{"StopsAfterSlowReplies", {40us, 40us, 40us, 40us, 40us, 40us, 40us, 40us, 5ms, 5ms, 5ms}, false},
        // ... and however long it ran quickly, an idle spell ends it soon.
        GapCase{"IdleAfterALongQuickRun",
                {40us, 40us, 40us, 40us, 40us, 40us, 40us, 40us, 40us, 40us, 40us, 40us, 1s, 1s, 1s},
                false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane
