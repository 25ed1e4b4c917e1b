// The datagram queue alone: order, the drop bound and the water marks that
// tell a sender when to wait and when to go on.
#include "transport/quic/datagram_queue.h"

#include <gtest/gtest.h>

namespace tolvane::transport::quic {
namespace {

Bytes numbered(std::size_t n, std::size_t size = 4) {
  Bytes bytes(size, 0);
  for (std::size_t i = 0; i < size && i < sizeof(n); ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return bytes;
}

void fill(DatagramQueue& queue, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) queue.push(numbered(i));
}

TEST(DatagramQueueTest, KeepsOrderAndCopiesThePayload) {
  DatagramQueue queue;
  Bytes payload = numbered(1);
  queue.push(payload);
  queue.push(numbered(2));
  payload[0] = 0xff;  // the queue holds its own copy
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.front().payload, numbered(1));
  queue.pop();
  EXPECT_EQ(queue.front().payload, numbered(2));
  queue.pop();
  EXPECT_TRUE(queue.empty());
}

TEST(DatagramQueueTest, RecycledBuffersHoldOnlyTheNewPayload) {
  DatagramQueue queue;
  queue.push(Bytes(900, 0xaa));
  queue.pop();  // its buffer is kept for the next push
  queue.push(Bytes(3, 0x01));
  EXPECT_EQ(queue.front().payload, Bytes(3, 0x01));
  queue.pop();
  queue.push(Bytes{});
  EXPECT_TRUE(queue.front().payload.empty());
}

TEST(DatagramQueueTest, BeyondCapacityTheOldestIsDropped) {
  DatagramQueue queue;
  fill(queue, 0, DatagramQueue::kCapacity + 3);
  EXPECT_EQ(queue.size(), DatagramQueue::kCapacity);
  EXPECT_EQ(queue.front().payload, numbered(3));
}

TEST(DatagramQueueTest, HasRoomBelowTheRoomMark) {
  DatagramQueue queue;
  EXPECT_TRUE(queue.hasRoom());
  fill(queue, 0, DatagramQueue::kMaxRoom - 1);
  EXPECT_TRUE(queue.hasRoom());
  queue.push(numbered(0));
  EXPECT_FALSE(queue.hasRoom());
  queue.pop();
  EXPECT_TRUE(queue.hasRoom());
}

TEST(DatagramQueueTest, WritableOnceAFullQueueReachesHalfTheRoomMark) {
  DatagramQueue queue;
  fill(queue, 0, DatagramQueue::kMaxRoom);
  EXPECT_FALSE(queue.takeWritable());  // still full
  while (queue.size() > DatagramQueue::kMaxRoom / 2 + 1) queue.pop();
  EXPECT_FALSE(queue.takeWritable());  // one above the low mark
  queue.pop();
  EXPECT_TRUE(queue.takeWritable());
  EXPECT_FALSE(queue.takeWritable());  // once per fill
  while (!queue.empty()) queue.pop();
  EXPECT_FALSE(queue.takeWritable());
  // The next fill is reported again.
  fill(queue, 0, DatagramQueue::kMaxRoom);
  while (queue.size() > DatagramQueue::kMaxRoom / 2) queue.pop();
  EXPECT_TRUE(queue.takeWritable());
}

// The mark follows what the path carries: a short one makes a sender wait
// (and resume at half of it) sooner; it never goes below a few datagrams
// nor above the fixed mark.
TEST(DatagramQueueTest, TheRoomMarkMovesWithinItsBounds) {
  struct Case {
    std::size_t asked, room;
  };
  for (const Case c : {Case{0, DatagramQueue::kMinRoom}, Case{40, 40},
                       Case{DatagramQueue::kCapacity, DatagramQueue::kMaxRoom}}) {
    DatagramQueue queue;
    queue.setRoom(c.asked);
    EXPECT_EQ(queue.room(), c.room) << c.asked;
    fill(queue, 0, c.room - 1);
    EXPECT_TRUE(queue.hasRoom()) << c.asked;
    queue.push(numbered(0));
    EXPECT_FALSE(queue.hasRoom()) << c.asked;
    while (queue.size() > c.room / 2 + 1) queue.pop();
    EXPECT_FALSE(queue.takeWritable()) << c.asked;
    queue.pop();
    EXPECT_TRUE(queue.takeWritable()) << c.asked;
  }
  // Moved below what is queued: no room until it drains, and a sender that
  // now waits for room is told once it has drained to half the new mark,
  // though no push reached the mark (else it waits for ever).
  DatagramQueue queue;
  fill(queue, 0, 50);
  queue.setRoom(40);
  EXPECT_FALSE(queue.hasRoom());
  while (queue.size() > 21) queue.pop();
  EXPECT_FALSE(queue.takeWritable());
  queue.pop();
  EXPECT_TRUE(queue.takeWritable());
}

TEST(DatagramQueueTest, NeverFullNeverWritable) {
  DatagramQueue queue;
  fill(queue, 0, DatagramQueue::kMaxRoom - 1);
  while (!queue.empty()) {
    queue.pop();
    EXPECT_FALSE(queue.takeWritable());
  }
}

TEST(DatagramQueueTest, ClearForgetsAFill) {
  DatagramQueue queue;
  fill(queue, 0, DatagramQueue::kMaxRoom);
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.hasRoom());
  queue.push(numbered(1));
  EXPECT_FALSE(queue.takeWritable());
}

}  // namespace
}  // namespace tolvane::transport::quic
