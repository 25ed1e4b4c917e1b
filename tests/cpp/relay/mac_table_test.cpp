/*
 * Pins down how a MacTable maps a MAC address to the session it was last seen behind, within a
 * fixed capacity. Learned entries may move between sessions and be evicted, while a held one stays
 * with its holder against both. The optional second constructor argument bounds what one session
 * may learn, and learn() tells through its result whether that bound or another holder stood in
 * the way.
 */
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
  // A moved to session 2, so forgetting that session takes both entries and leaves nothing under
  // session 1.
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
  // By last refresh the order is now B, A, so C pushes out B although A was learned first.
  table.learn(0xC, 1);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.lookup(0xB), std::nullopt);
  EXPECT_EQ(table.lookup(0xA), 1u);
  EXPECT_EQ(table.lookup(0xC), 1u);
}

TEST(MacTable, AHeldMacIsNeitherMovedNorEvictedUntilReleased) {
  MacTable table(2);
  EXPECT_TRUE(table.hold(0xA, 1));
  EXPECT_FALSE(table.hold(0xA, 2));
  EXPECT_EQ(table.learn(0xA, 2), MacTable::Learned::HeldByOther);
  EXPECT_EQ(table.learn(0xA, 1), MacTable::Learned::Yes);
  table.learn(0xB, 3);
  table.learn(0xC, 3);  // full: the learned B makes room, not the held A
  EXPECT_EQ(table.lookup(0xA), 1u);
  EXPECT_EQ(table.lookup(0xB), std::nullopt);
  table.release(0xA, 2);  // not the holder: nothing changes
  EXPECT_EQ(table.holder(0xA), 1u);
  table.release(0xA, 1);
  EXPECT_EQ(table.learn(0xA, 2), MacTable::Learned::Yes);
}

TEST(MacTable, HoldingTakesAMacOverFromAMereLearnedEntry) {
  MacTable table(8);
  table.learn(0xA, 2);  // someone sent frames from A before A registered
  // hold() overrides session 2's learned entry and takes it off that session's count as well.
  EXPECT_TRUE(table.hold(0xA, 1));
  EXPECT_EQ(table.lookup(0xA), 1u);
  EXPECT_EQ(table.learnedBy(2), 0u);
}

TEST(MacTable, EachSessionLearnsAtMostItsBound) {
  MacTable table(8, 2);
  EXPECT_EQ(table.learn(0xA, 1), MacTable::Learned::Yes);
  EXPECT_EQ(table.learn(0xB, 1), MacTable::Learned::Yes);
  EXPECT_EQ(table.learn(0xC, 1), MacTable::Learned::SessionFull);
  EXPECT_EQ(table.learn(0xA, 1), MacTable::Learned::Yes) << "refreshing is not learning";
  EXPECT_EQ(table.learn(0xC, 2), MacTable::Learned::Yes);
  EXPECT_EQ(table.learn(0xC, 1), MacTable::Learned::SessionFull) << "a move counts against the new session";
  table.forgetSession(1);
  EXPECT_EQ(table.learnedBy(1), 0u);
  EXPECT_EQ(table.learn(0xD, 1), MacTable::Learned::Yes);
}

// The TAP port stands for a whole network: only the table's capacity
// bounds what it learns.
TEST(MacTable, AnUnboundedPortLearnsUpToTheCapacity) {
  MacTable table(4, 1);
  for (std::uint64_t mac = 1; mac <= 4; ++mac) EXPECT_EQ(table.learn(mac, 0, false), MacTable::Learned::Yes);
  EXPECT_EQ(table.learnedBy(0), 4u);
  EXPECT_EQ(table.learn(5, 0, false), MacTable::Learned::Yes) << "the oldest makes room";
  EXPECT_FALSE(table.lookup(1));
  // The table holds 2 to 5 for port 0 here, so 6 evicts one of them and uses up session 1's bound
  // of 1; the false in the calls above switches that bound off for the caller.
  EXPECT_EQ(table.learn(6, 1), MacTable::Learned::Yes);
  EXPECT_EQ(table.learn(7, 1), MacTable::Learned::SessionFull) << "sessions keep their bound";
}

}  // namespace
}  // namespace tolvane::relay
