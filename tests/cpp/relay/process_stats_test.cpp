// The process_* metrics from /proc/self/stat: the fields are counted after
// the command name, which may hold spaces and parentheses of its own.
#include "relay/process_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::relay {
namespace {

// Fields 3 to 24 of proc(5): utime (14) 250, stime (15) 150, starttime (22)
// 1000 ticks, vsize (23) 123456789 bytes, rss (24) 300 pages.
const std::string kFields = "S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 9 0 1000 123456789 300";

struct StatCase {
  std::string name;
  std::string line;
  bool parses;
};

class ProcStat : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcStat, TakesTheFieldsAfterTheCommandName) {
  const auto stats = parseProcStat(GetParam().line, 100, 4096, 1'700'000'000.0);
  ASSERT_EQ(stats.has_value(), GetParam().parses);
  if (!stats) return;
  EXPECT_DOUBLE_EQ(stats->cpuSeconds, 4.0);
  EXPECT_DOUBLE_EQ(stats->startTimeSeconds, 1'700'000'010.0);
  EXPECT_EQ(stats->virtualBytes, 123456789u);
  EXPECT_EQ(stats->residentBytes, 300u * 4096u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProcStat,
    ::testing::Values(StatCase{"Plain", "42 (tolvane-relay) " + kFields + " 0 0 0\n", true},
                      StatCase{"NameWithSpaceAndParenthesis", "42 (a) b (c) " + kFields + "\n", true},
                      StatCase{"NoName", "42 " + kFields, false},
                      StatCase{"CutShort", "42 (relay) S 1 2 3", false},
                      StatCase{"NotANumber", "42 (relay) S 1 2 3 4 5 6 7 8 9 10 x 150 0 0 20 0 9 0 1000 1 3", false}),
    [](const auto& info) { return info.param.name; });

TEST(ProcessStats, ReadsThisProcess) {
  const auto stats = readProcessStats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->residentBytes, 0u);
  EXPECT_GE(stats->openFds, 3u);  // at least the standard streams
  EXPECT_GT(stats->startTimeSeconds, 1'600'000'000.0);
}

}  // namespace
}  // namespace tolvane::relay
