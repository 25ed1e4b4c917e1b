// In-order release per flow on a simulated clock: what waits, for how
// long, and what never waits.
#include "protocol/reorder_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::protocol {
namespace {

using namespace std::chrono_literals;
using Time = ReorderBuffer::Time;

constexpr auto kHold = 50ms;

// A frame's bytes name its tag and sequence, so the order released shows.
Bytes frameOf(std::uint16_t tag, std::uint16_t sequence, std::size_t size = 4) {
  Bytes frame(size, 0);
  frame[0] = static_cast<std::uint8_t>(tag >> 8);
  frame[1] = static_cast<std::uint8_t>(tag);
  frame[2] = static_cast<std::uint8_t>(sequence >> 8);
  frame[3] = static_cast<std::uint8_t>(sequence);
  return frame;
}

std::string nameOf(const Bytes& frame) {
  return std::to_string(frame[0] << 8 | frame[1]) + ":" + std::to_string(frame[2] << 8 | frame[3]);
}

class Fixture {
 public:
  explicit Fixture(ReorderLimits limits = {}) : buffer(limits) {}
  // Arrival of one frame at `at` after the start; returns what went on.
  std::vector<std::string> arrive(std::uint16_t tag, std::uint16_t sequence, std::chrono::milliseconds at,
                                  std::size_t size = 4) {
    std::vector<Bytes> out;
    buffer.accept({tag, sequence}, frameOf(tag, sequence, size), start + at, kHold, out);
    return names(out);
  }
  std::vector<std::string> advance(std::chrono::milliseconds to) {
    std::vector<Bytes> out;
    buffer.releaseDue(start + to, out);
    return names(out);
  }
  static std::vector<std::string> names(const std::vector<Bytes>& frames) {
    std::vector<std::string> out;
    for (const Bytes& frame : frames) out.push_back(nameOf(frame));
    return out;
  }
  const Time start = Time{} + 1h;
  ReorderBuffer buffer;
};

using Names = std::vector<std::string>;

TEST(ReorderBufferTest, AGapFilledInTimeReleasesTheHeldFramesInOrder) {
  Fixture f;
  EXPECT_EQ(f.arrive(1, 0, 0ms), Names{"1:0"});
  EXPECT_EQ(f.arrive(1, 2, 1ms), Names{});
  EXPECT_EQ(f.arrive(1, 3, 2ms), Names{});
  EXPECT_EQ(f.buffer.heldFrames(), 2u);
  EXPECT_EQ(f.buffer.nextDue(), f.start + 1ms + kHold);
  EXPECT_EQ(f.advance(50ms), Names{});
  EXPECT_EQ(f.arrive(1, 1, 50ms), (Names{"1:1", "1:2", "1:3"}));
  EXPECT_EQ(f.buffer.heldFrames(), 0u);
  EXPECT_EQ(f.buffer.heldBytes(), 0u);
  EXPECT_FALSE(f.buffer.nextDue());
  EXPECT_EQ(f.buffer.counters().pastGapAfterHold, 0u);
}

TEST(ReorderBufferTest, AGapNotFilledIsPassedOnceTheHoldIsOverAndCounted) {
  Fixture f;
  EXPECT_EQ(f.arrive(1, 1, 0ms), Names{});  // 0 never comes
  EXPECT_EQ(f.arrive(1, 2, 10ms), Names{});
  EXPECT_EQ(f.arrive(1, 4, 20ms), Names{});  // 3 never comes either
  EXPECT_EQ(f.advance(49ms), Names{});
  EXPECT_EQ(f.advance(50ms), (Names{"1:1", "1:2"}));
  EXPECT_EQ(f.buffer.counters().pastGapAfterHold, 1u);
  // 4 waits for 3 from its own arrival on.
  EXPECT_EQ(f.buffer.nextDue(), f.start + 20ms + kHold);
  EXPECT_EQ(f.advance(70ms), Names{"1:4"});
  EXPECT_EQ(f.buffer.counters().pastGapAfterHold, 2u);
  // The gaps' frames, come late, are not handed on out of order.
  EXPECT_EQ(f.arrive(1, 0, 80ms), Names{});
  EXPECT_EQ(f.arrive(1, 3, 80ms), Names{});
  EXPECT_EQ(f.arrive(1, 5, 80ms), Names{"1:5"});
  EXPECT_EQ(f.buffer.counters().duplicatesDropped, 2u);
}

TEST(ReorderBufferTest, FramesOfAnotherTagNeverWaitBehindAGap) {
  Fixture f;
  EXPECT_EQ(f.arrive(1, 1, 0ms), Names{});
  EXPECT_EQ(f.arrive(2, 0, 1ms), Names{"2:0"});
  EXPECT_EQ(f.arrive(2, 1, 2ms), Names{"2:1"});
  EXPECT_EQ(f.arrive(3, 0, 3ms), Names{"3:0"});
  EXPECT_EQ(f.buffer.heldFrames(), 1u);
  EXPECT_EQ(f.arrive(1, 0, 4ms), (Names{"1:0", "1:1"}));
}

TEST(ReorderBufferTest, DuplicatesOfReleasedOrHeldFramesAreDroppedAndCounted) {
  Fixture f;
  EXPECT_EQ(f.arrive(1, 0, 0ms), Names{"1:0"});
  EXPECT_EQ(f.arrive(1, 0, 1ms), Names{});  // released already
  EXPECT_EQ(f.arrive(1, 2, 2ms), Names{});
  EXPECT_EQ(f.arrive(1, 2, 3ms), Names{});  // held already
  EXPECT_EQ(f.arrive(1, 1, 4ms), (Names{"1:1", "1:2"}));
  EXPECT_EQ(f.arrive(1, 1, 5ms), Names{});
  EXPECT_EQ(f.buffer.counters().duplicatesDropped, 3u);
}

TEST(ReorderBufferTest, SequencesWrapAtSixteenBits) {
  Fixture f;
  std::uint16_t sequence = 0;
  for (int i = 0; i < 65534; ++i) ASSERT_EQ(f.arrive(1, sequence++, 0ms).size(), 1u);
  // 65534 and 65535 before the wrap, 0 and 1 after it.
  EXPECT_EQ(f.arrive(1, 0, 1ms), Names{});
  EXPECT_EQ(f.arrive(1, 65535, 1ms), Names{});
  EXPECT_EQ(f.arrive(1, 1, 1ms), Names{});
  EXPECT_EQ(f.arrive(1, 65534, 2ms), (Names{"1:65534", "1:65535", "1:0", "1:1"}));
  EXPECT_EQ(f.arrive(1, 65535, 2ms), Names{});  // behind, across the wrap
  EXPECT_EQ(f.arrive(1, 2, 3ms), Names{"1:2"});
  EXPECT_EQ(f.buffer.counters().duplicatesDropped, 1u);
}

TEST(ReorderBufferTest, BeyondItsBoundTheOldestGapIsPassed) {
  struct Case {
    std::string name;
    ReorderLimits limits;
    std::size_t frameSize;
  };
  for (const auto& c : {Case{"frames", {.maxFrames = 3, .maxBytes = 1 << 20}, 4},
                        Case{"bytes", {.maxFrames = 100, .maxBytes = 3000}, 1000}}) {
    SCOPED_TRACE(c.name);
    Fixture f(c.limits);
    EXPECT_EQ(f.arrive(1, 1, 0ms, c.frameSize), Names{});  // tag 1's gap is the oldest
    EXPECT_EQ(f.arrive(2, 1, 1ms, c.frameSize), Names{});
    EXPECT_EQ(f.arrive(1, 3, 2ms, c.frameSize), Names{});
    EXPECT_EQ(f.arrive(2, 2, 3ms, c.frameSize), Names{"1:1"});
    EXPECT_EQ(f.buffer.counters().pastGapForBound, 1u);
    EXPECT_EQ(f.buffer.heldFrames(), 3u);
    EXPECT_LE(f.buffer.heldBytes(), c.limits.maxBytes);
  }
}

TEST(ReorderBufferTest, ReleaseAllHandsOnEverythingHeldInEachTagsOrder) {
  Fixture f;
  f.arrive(1, 3, 0ms);
  f.arrive(1, 1, 0ms);
  f.arrive(2, 5, 0ms);
  std::vector<Bytes> out;
  f.buffer.releaseAll(out);
  Names names = Fixture::names(out);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"1:1", "1:3", "2:5"}));
  EXPECT_EQ(f.buffer.heldFrames(), 0u);
  EXPECT_EQ(f.arrive(1, 4, 1ms), Names{"1:4"});
}

TEST(ReorderBufferTest, HoldIsTheRepairDeadlineAndHalfARoundTripAtMostASecond) {
  EXPECT_EQ(orderHold(40ms, 20ms), 50ms);
  EXPECT_EQ(orderHold(900ms, 400ms), 1s);
  EXPECT_EQ(orderHold(std::nullopt, std::nullopt), 300ms);
}

}  // namespace
}  // namespace tolvane::protocol
