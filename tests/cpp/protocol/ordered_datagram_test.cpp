// The ordered datagram kinds: what the wire carries and what a receiver
// makes of bytes that are not quite that.
#include "protocol/ordered_datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/chunking.h"
#include "protocol/order_stamper.h"

namespace tolvane::protocol {
namespace {

struct CodecCase {
  std::string name;
  Bytes plain;
  OrderStamp stamp;
  Bytes wire;
};

TEST(OrderedDatagramTest, EncodesAndParsesBothKinds) {
  const std::vector<CodecCase> cases = {
      {"frame", {0x01, 0xAA, 0xBB}, {0x1234, 0xFFFE}, {0x03, 0x12, 0x34, 0xFF, 0xFE, 0xAA, 0xBB}},
      {"empty frame", {0x01}, {0, 0}, {0x03, 0, 0, 0, 0}},
      {"chunk", {0x02, 0x00, 0x07, 0x01, 0x03, 0xCC}, {0xABCD, 0x0102},
       {0x04, 0xAB, 0xCD, 0x01, 0x02, 0x00, 0x07, 0x01, 0x03, 0xCC}},
      {"chunk without bytes", {0x02, 0x00, 0x07, 0x00, 0x01}, {1, 2}, {0x04, 0, 1, 0, 2, 0x00, 0x07, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeOrdered(c.plain, c.stamp), c.wire);
    auto parsed = parseOrdered(Bytes(c.wire));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->stamp, c.stamp);
    EXPECT_EQ(parsed->plain, c.plain);
  }
}

TEST(OrderedDatagramTest, RefusesWhatIsNotAWholeOrderedDatagram) {
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"plain frame", {0x01, 0, 0, 0, 0, 0}},
      {"plain chunk", {0x02, 0, 0, 0, 1, 0, 0}},
      {"control", {0x00, '{', '}', 0, 0}},
      {"unknown kind", {0x05, 0, 0, 0, 0}},
      {"frame, stamp cut", {0x03, 0, 0, 0}},
      {"chunk, stamp cut", {0x04, 0, 0}},
      {"chunk, header cut", {0x04, 0, 0, 0, 0, 0, 7, 0}},
  };
  for (const auto& [name, wire] : cases) {
    EXPECT_FALSE(parseOrdered(Bytes(wire))) << name;
  }
}

TEST(OrderedDatagramTest, LargestOrderedChunkFitsWhereTheLargestWholeFrameDoes) {
  // The stamp must not push an ordered datagram past what a plain one
  // already needs, so the chunk size of the plain kinds still holds.
  std::uint16_t counter = 0;
  const auto chunks = splitFrame(Bytes(kMaxFrameSize, 1), counter);
  const auto whole = splitFrame(Bytes(kWholeFrameLimit, 1), counter);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_LE(encodeOrdered(chunks.front(), {}).size(), 1 + kWholeFrameLimit + kOrderStampSize);
  EXPECT_EQ(encodeOrdered(whole.front(), {}).size(), 1 + kWholeFrameLimit + kOrderStampSize);
}

Bytes udpFrame(std::uint16_t sourcePort, std::size_t size = 80) {
  Bytes f = {0x52, 0x54, 0, 0, 0, 9, 0x52, 0x54, 0, 0, 0, 1, 0x08, 0x00,
             0x45, 0, 0, 40, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 3,
             static_cast<std::uint8_t>(sourcePort >> 8), static_cast<std::uint8_t>(sourcePort), 0, 53};
  f.resize(size, 0);
  return f;
}

OrderStamp stampOf(const Bytes& ordered) {
  auto parsed = parseOrdered(Bytes(ordered));
  EXPECT_TRUE(parsed);
  return parsed ? parsed->stamp : OrderStamp{};
}

TEST(OrderStamperTest, CountsEachFlowApartAndGivesAFramesChunksItsStamp) {
  OrderStamper stamper(7);
  std::uint16_t counter = 0;
  const auto a0 = stamper.stamp(splitFrame(udpFrame(1000), counter).front());
  const auto a1 = stamper.stamp(splitFrame(udpFrame(1000), counter).front());
  const auto b0 = stamper.stamp(splitFrame(udpFrame(2000), counter).front());
  ASSERT_TRUE(a0 && a1 && b0);
  EXPECT_EQ(stampOf(*a0).tag, flowTag(flowOf(udpFrame(1000), 7)));
  EXPECT_EQ(stampOf(*a1).tag, stampOf(*a0).tag);
  EXPECT_NE(stampOf(*b0).tag, stampOf(*a0).tag);
  EXPECT_EQ(stampOf(*a0).sequence, 0);
  EXPECT_EQ(stampOf(*a1).sequence, 1);
  EXPECT_EQ(stampOf(*b0).sequence, 0);

  const auto chunks = splitFrame(udpFrame(1000, 2000), counter);
  ASSERT_EQ(chunks.size(), 3u);
  for (const Bytes& chunk : chunks) {
    const auto ordered = stamper.stamp(chunk);
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->front(), kOrderedChunkKind);
    EXPECT_EQ(stampOf(*ordered), (OrderStamp{stampOf(*a0).tag, 2}));
  }
  EXPECT_EQ(stamper.framesStamped(), 4u);
}

TEST(OrderStamperTest, ChunksWithoutTheirFirstTakeNoSequence) {
  // A queue above dropped the first chunk: the rest cannot make a frame,
  // and a sequence spent on them would be a gap the receiver waits for.
  OrderStamper stamper(0);
  std::uint16_t counter = 0;
  const auto first = splitFrame(udpFrame(1000, 2000), counter);
  const auto second = splitFrame(udpFrame(1000, 2000), counter);
  ASSERT_TRUE(stamper.stamp(first[0]));
  EXPECT_FALSE(stamper.stamp(second[1]));
  EXPECT_FALSE(stamper.stamp(Bytes{0x02, 0, 0}));
  EXPECT_FALSE(stamper.stamp(Bytes{0x00, '{', '}'}));
  const auto next = stamper.stamp(splitFrame(udpFrame(1000), counter).front());
  ASSERT_TRUE(next);
  EXPECT_EQ(stampOf(*next).sequence, 1);
}

}  // namespace
}  // namespace tolvane::protocol
