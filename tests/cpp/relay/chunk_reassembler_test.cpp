/*
 * Feeds encoded chunks to a reassembler and checks the verdict on each one as well as the frames
 * that come out. Chunks are grouped by frame id, and the one that fills the last gap returns
 * Completed and writes a kind byte followed by the payloads in index order. A table of sequences
 * covers order, duplicates, malformed headers and size, while separate tests cover the limits on
 * pending frames and bytes, the reuse of ids and the accounting. State builds up in one
 * reassembler per test, so the order of the accept calls matters.
 */
#include "relay/chunk_reassembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/chunk_header.h"
#include "protocol/chunking.h"
#include "protocol/datagram.h"

namespace tolvane::relay {
namespace {

Bytes chunk(std::uint16_t id, std::uint8_t index, std::uint8_t count, const Bytes& payload) {
  return protocol::encodeChunk({.frameId = id, .index = index, .count = count}, payload);
}

// Parentheses select the constructor that repeats a value size times; braces would mean a list of
// two elements.
Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

struct Step {
  Bytes datagram;
  ChunkResult result;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // A later completion overwrites an earlier one: in InterleavedIds frame 2 completes first, but
  // frame 1 is what is compared. It stays empty when no step completes.
  Bytes frame;  // the frame the last Completed step yields (kind byte excluded)
};

class Reassembly : public ::testing::TestWithParam<Case> {};

TEST_P(Reassembly, FollowsTheSteps) {
  ChunkReassembler reassembler;
  Bytes last;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    Bytes out;
    // The parameter is const and shared, so accept gets its own copy of the datagram.
    EXPECT_EQ(reassembler.accept(Bytes(step.datagram), out), step.result) << "step " << i;
    if (step.result == ChunkResult::Completed) {
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[0], 0x01);
      last.assign(out.begin() + 1, out.end());
    }
  }
  EXPECT_EQ(last, GetParam().frame);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In IndexNotBelowCount the bad chunk is dropped both before and during assembly, and the pending
// frame still completes. In OversizedFrameIsDropped the payloads add up to kMaxFrameSize + 1; the
// last step resends index 0 and gets Pending, not Dropped as a duplicate would, which shows that
// the entry was discarded with its chunks.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Reassembly,
    ::testing::Values(
        Case{"InOrder",
             {{chunk(7, 0, 2, filled(900, 1)), ChunkResult::Pending},
              {chunk(7, 1, 2, filled(51, 2)), ChunkResult::Completed}},
             concat({filled(900, 1), filled(51, 2)})},
        Case{"Reverse",
             {{chunk(7, 2, 3, filled(1, 3)), ChunkResult::Pending},
              {chunk(7, 1, 3, filled(900, 2)), ChunkResult::Pending},
              {chunk(7, 0, 3, filled(900, 1)), ChunkResult::Completed}},
             concat({filled(900, 1), filled(900, 2), filled(1, 3)})},
        Case{"DuplicateKeepsTheFirstCopy",
             {{chunk(1, 0, 2, filled(10, 1)), ChunkResult::Pending},
              {chunk(1, 0, 2, filled(10, 9)), ChunkResult::Dropped},
              {chunk(1, 1, 2, filled(10, 2)), ChunkResult::Completed}},
             concat({filled(10, 1), filled(10, 2)})},
        Case{"InterleavedIds",
             {{chunk(1, 0, 2, filled(3, 1)), ChunkResult::Pending},
              {chunk(2, 0, 2, filled(3, 5)), ChunkResult::Pending},
              {chunk(2, 1, 2, filled(3, 6)), ChunkResult::Completed},
              {chunk(1, 1, 2, filled(3, 2)), ChunkResult::Completed}},
             concat({filled(3, 1), filled(3, 2)})},
        Case{"SingleChunkCompletesAtOnce", {{chunk(3, 0, 1, filled(20, 4)), ChunkResult::Completed}}, filled(20, 4)},
        Case{"EmptyPayloadsAreAccepted",
             {{chunk(3, 0, 2, {}), ChunkResult::Pending}, {chunk(3, 1, 2, filled(2, 8)), ChunkResult::Completed}},
             filled(2, 8)},
        Case{"TooShort", {{Bytes{0x02, 0, 1, 0}, ChunkResult::Dropped}}, {}},
        Case{"CountZero", {{chunk(4, 0, 0, filled(5, 1)), ChunkResult::Dropped}}, {}},
        Case{"IndexNotBelowCount",
             {{chunk(4, 2, 2, filled(5, 1)), ChunkResult::Dropped},
              {chunk(4, 0, 2, filled(5, 1)), ChunkResult::Pending},
              {chunk(4, 2, 2, filled(5, 1)), ChunkResult::Dropped},
              {chunk(4, 1, 2, filled(5, 2)), ChunkResult::Completed}},
             concat({filled(5, 1), filled(5, 2)})},
        // The sender's ids wrapped: the new frame must not inherit the old slots.
        Case{"NewCountRestartsTheEntry",
             {{chunk(9, 0, 3, filled(4, 1)), ChunkResult::Pending},
              {chunk(9, 1, 2, filled(4, 7)), ChunkResult::Pending},
              {chunk(9, 0, 2, filled(4, 6)), ChunkResult::Completed}},
             concat({filled(4, 6), filled(4, 7)})},
        // Larger than the largest frame that can be chunked towards receivers.
        Case{"OversizedFrameIsDropped",
             {{chunk(5, 0, 2, filled(protocol::kMaxFrameSize - 10, 1)), ChunkResult::Pending},
              {chunk(5, 1, 2, filled(11, 2)), ChunkResult::Dropped},
              {chunk(5, 0, 2, filled(1, 3)), ChunkResult::Pending}},
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkReassembler, DropsTheOldestFrameWhenTooManyArePending) {
  ChunkReassembler reassembler({.maxPendingFrames = 3, .maxPendingBytes = 0});
  Bytes out;
  // Four incomplete frames against a limit of three push out id 0, the oldest.
  for (std::uint16_t id = 0; id < 4; ++id) {
    ASSERT_EQ(reassembler.accept(chunk(id, 0, 2, filled(10, 1)), out), ChunkResult::Pending);
  }
  EXPECT_EQ(reassembler.pendingFrames(), 3u);
  EXPECT_EQ(reassembler.evicted(), 1u);
  // Frame 0 was given up: its second chunk starts a new entry instead of completing it.
  EXPECT_EQ(reassembler.accept(chunk(0, 1, 2, filled(10, 2)), out), ChunkResult::Pending);
  // The new entry for frame 0 made four pending again, so frame 1 went next and frame 3 kept its
  // first chunk.
  EXPECT_EQ(reassembler.accept(chunk(3, 1, 2, filled(10, 2)), out), ChunkResult::Completed);
}

// A frame left incomplete a lap of ids ago (65,536 chunked frames) does not
// lend its chunks to the frame of the same size that reuses its id.
TEST(ChunkReassembler, AnEntryFromALapOfIdsAgoIsNotContinued) {
  ChunkReassembler reassembler;
  Bytes out;
  ASSERT_EQ(reassembler.accept(chunk(7, 0, 2, filled(10, 1)), out), ChunkResult::Pending);
  // Ids 16391, 32775 and 49159 move forward by a quarter of the 16-bit range each time, and the
  // return to 7 closes the lap. These single-chunk frames complete at once, so they leave nothing
  // pending that could evict the old entry.
  for (std::uint32_t step = 16384; step < 65536; step += 16384)
    ASSERT_EQ(reassembler.accept(chunk(static_cast<std::uint16_t>(7 + step), 0, 1, filled(1, 0)), out),
              ChunkResult::Completed);
  // Pending is the proof: had the old index 0 survived, this chunk would have completed a frame
  // mixing 1s and 3s.
  ASSERT_EQ(reassembler.accept(chunk(7, 1, 2, filled(10, 3)), out), ChunkResult::Pending);
  ASSERT_EQ(reassembler.accept(chunk(7, 0, 2, filled(10, 2)), out), ChunkResult::Completed);
  // One kind byte, then growing to 11 adds ten 2s from index 0 and growing to 21 adds ten 3s from
  // index 1, although index 1 arrived first.
  Bytes expected{static_cast<std::uint8_t>(protocol::DatagramKind::Frame)};
  expected.resize(11, 2);
  expected.resize(21, 3);
  EXPECT_EQ(out, expected);
}

TEST(ChunkReassembler, DropsTheOldestFramesWhenTooManyBytesArePending) {
  // The byte bound never goes below one largest frame.
  ChunkReassembler reassembler({.maxPendingFrames = 100, .maxPendingBytes = 1});
  Bytes out;
  // Two halves add up to at most kMaxFrameSize - 1 and fit under the bound; a third goes over it.
  const std::size_t half = (protocol::kMaxFrameSize - 1) / 2;
  ASSERT_EQ(reassembler.accept(chunk(1, 0, 3, filled(half, 1)), out), ChunkResult::Pending);
  ASSERT_EQ(reassembler.accept(chunk(2, 0, 3, filled(half, 2)), out), ChunkResult::Pending);
  EXPECT_EQ(reassembler.pendingFrames(), 2u);
  // The third half exceeds the bound, so frame 1 is evicted, leaving frames 2 and 3.
  ASSERT_EQ(reassembler.accept(chunk(3, 0, 3, filled(half, 3)), out), ChunkResult::Pending);
  EXPECT_EQ(reassembler.pendingFrames(), 2u);
  EXPECT_LE(reassembler.pendingBytes(), protocol::kMaxFrameSize);
  EXPECT_EQ(reassembler.evicted(), 1u);
  // The entry being extended is never the one evicted.
  ASSERT_EQ(reassembler.accept(chunk(2, 1, 3, filled(half, 2)), out), ChunkResult::Pending);
  // Frame 2 is older than frame 3 but was the one being extended, so it kept its chunks and can
  // complete here. Its 2 * half + 1 payload bytes stay within the largest frame.
  EXPECT_EQ(reassembler.accept(chunk(2, 2, 3, filled(1, 2)), out), ChunkResult::Completed);
  EXPECT_EQ(out.size(), 1 + 2 * half + 1);
}

TEST(ChunkReassembler, CompletedAndDroppedFramesReleaseTheirBytes) {
  ChunkReassembler reassembler;
  Bytes out;
  ASSERT_EQ(reassembler.accept(chunk(1, 0, 2, filled(100, 1)), out), ChunkResult::Pending);
  // Only payload bytes count, not the chunk header.
  EXPECT_EQ(reassembler.pendingBytes(), 100u);
  ASSERT_EQ(reassembler.accept(chunk(1, 1, 2, filled(50, 1)), out), ChunkResult::Completed);
  // Bytes left behind by a completed frame would add up and evict later frames too early.
  EXPECT_EQ(reassembler.pendingBytes(), 0u);
  EXPECT_EQ(reassembler.pendingFrames(), 0u);
}

}  // namespace
}  // namespace tolvane::relay
