// Which datagrams the transport treats as one frame when it repairs losses.
#include "protocol/repair_group.h"

#include <gtest/gtest.h>

#include "protocol/chunk_header.h"
#include "protocol/chunking.h"

namespace tolvane::protocol {
namespace {

TEST(RepairGroupTest, ChunksOfOneFrameShareAGroupOthersHaveNone) {
  std::uint16_t counter = 7;
  const auto first = splitFrame(Bytes(2000, 1), counter);
  const auto second = splitFrame(Bytes(2000, 2), counter);
  ASSERT_EQ(first.size(), 3u);
  const std::uint64_t group = repairGroupOf(first[0]);
  EXPECT_NE(group, 0u);
  EXPECT_EQ(repairGroupOf(first[1]), group);
  EXPECT_EQ(repairGroupOf(first[2]), group);
  EXPECT_NE(repairGroupOf(second[0]), group);

  const auto whole = splitFrame(Bytes(100, 3), counter);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(repairGroupOf(whole[0]), 0u);                 // a whole frame stands alone
  EXPECT_EQ(repairGroupOf(Bytes{0x02, 0x00, 0x07}), 0u);  // too short for a chunk header
  EXPECT_EQ(repairGroupOf(Bytes{}), 0u);
  // Frame id 0, chunk count 0 still names a group.
  EXPECT_NE(repairGroupOf(encodeChunk(ChunkHeader{0, 0, 0}, Bytes{})), 0u);
}

}  // namespace
}  // namespace tolvane::protocol
