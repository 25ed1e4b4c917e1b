#include "protocol/chunk_header.h"

#include <gtest/gtest.h>

namespace tolvane::protocol {
namespace {

TEST(ChunkHeader, EncodesKindThenBigEndianIdThenIndexAndCount) {
  EXPECT_EQ(encodeChunk({.frameId = 0xABCD, .index = 3, .count = 7}, Bytes{'p'}),
            (Bytes{0x02, 0xAB, 0xCD, 3, 7, 'p'}));
}

TEST(ChunkHeader, ParsesWhatItEncodes) {
  const Bytes datagram = encodeChunk({.frameId = 0x0102, .index = 254, .count = 255}, Bytes{1, 2, 3});
  const auto header = parseChunkHeader(datagram);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->frameId, 0x0102);
  EXPECT_EQ(header->index, 254);
  EXPECT_EQ(header->count, 255);
  EXPECT_EQ(Bytes(chunkPayload(datagram).begin(), chunkPayload(datagram).end()), (Bytes{1, 2, 3}));
}

TEST(ChunkHeader, ShorterThanAHeaderHasNone) {
  for (std::size_t size = 0; size < kChunkHeaderSize; ++size) {
    EXPECT_FALSE(parseChunkHeader(Bytes(size, 0x02))) << size << " bytes";
  }
  EXPECT_TRUE(parseChunkHeader(Bytes(kChunkHeaderSize, 0x02))) << "an empty payload is still a chunk";
}

}  // namespace
}  // namespace tolvane::protocol
