// Which datagrams the transport treats as one frame when it repairs losses.
#include "protocol/repair_group.h"

#include <gtest/gtest.h>

#include "protocol/chunk_header.h"
#include "protocol/chunking.h"
#include "protocol/ordered_datagram.h"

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

  // The ordered kinds: a chunk keeps its frame's group, a whole frame has none.
  EXPECT_EQ(repairGroupOf(encodeOrdered(first[1], {9, 9})), group);
  EXPECT_EQ(repairGroupOf(encodeOrdered(whole[0], {9, 9})), 0u);
  EXPECT_EQ(repairGroupOf(Bytes{0x04, 0, 1, 0, 2, 0x00}), 0u);  // stamp, then too little for a chunk header
}

}  // namespace
}  // namespace tolvane::protocol
