#include "relay/mac_table.h"

#include <gtest/gtest.h>

namespace tolvane::relay {
namespace {

TEST(MacTable, LearnsMovesAndForgets) {
  MacTable table(8);
  table.learn(0xA, 1);
  table.learn(0xB, 2);
  EXPECT_EQ(table.lookup(0xA), 1u);
  table.learn(0xA, 2);  // the station moved to another session
  EXPECT_EQ(table.lookup(0xA), 2u);
  table.forgetSession(2);
  EXPECT_EQ(table.lookup(0xA), std::nullopt);
  EXPECT_EQ(table.lookup(0xB), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
}

TEST(MacTable, WhenFullDropsTheEntryRefreshedLongestAgo) {
  MacTable table(2);
  table.learn(0xA, 1);
  table.learn(0xB, 1);
  table.learn(0xA, 1);  // refreshes A
  table.learn(0xC, 1);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.lookup(0xB), std::nullopt);
  EXPECT_EQ(table.lookup(0xA), 1u);
  EXPECT_EQ(table.lookup(0xC), 1u);
}

}  // namespace
}  // namespace tolvane::relay
