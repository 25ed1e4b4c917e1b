#include "protocol/reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include "protocol/chunk_header.h"
#include "protocol/chunking.h"
#include "protocol/log_capture.h"
#include "support/bytes.h"

namespace tolvane::protocol {
namespace {

using testing::LogCapture;

Bytes chunk(std::uint16_t id, std::uint8_t index, std::uint8_t count, Bytes payload) {
  return encodeChunk({.frameId = id, .index = index, .count = count}, payload);
}

Bytes text(std::string_view s) { return testing::bytesOf(s); }

class ReassemblerTest : public ::testing::Test {
 protected:
  // Feeds one datagram and keeps the frame it completes, if any.
  void accept(Reassembler& reassembler, ByteView datagram) {
    if (auto frame = reassembler.acceptChunk(datagram)) completed_.push_back(std::move(*frame));
  }
  // The frames completed since the last call, in order.
  std::vector<Bytes> delivered() { return std::exchange(completed_, {}); }

  LogCapture logs;

 private:
  std::vector<Bytes> completed_;
};

// Orders in which the three chunks of one frame arrive.
struct OrderCase {
  std::string name;
  std::vector<int> order;
};

class ReassemblerOrders : public ReassemblerTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ReassemblerOrders, RebuildTheFrameOnce) {
  std::uint16_t counter = 42;
  Bytes frame(2000);
  std::iota(frame.begin(), frame.end(), 0);
  const auto chunks = splitFrame(frame, counter);
  ASSERT_EQ(chunks.size(), 3u);

  Reassembler reassembler;
  for (int index : GetParam().order) accept(reassembler, chunks[index]);

  EXPECT_EQ(delivered(), std::vector<Bytes>{frame});
  EXPECT_EQ(reassembler.pendingFrames(), 0u);
  EXPECT_EQ(logs.count(testing::info("[WebTransport] Reassembled 2000 byte frame from 3 chunks")), 1u);
}

INSTANTIATE_TEST_SUITE_P(Orders, ReassemblerOrders,
                         ::testing::Values(OrderCase{"in_order", {0, 1, 2}}, OrderCase{"reverse", {2, 1, 0}},
                                           OrderCase{"shuffled", {1, 2, 0}},
                                           OrderCase{"duplicates", {0, 0, 2, 0, 2, 1}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ReassemblerTest, FirstCopyOfADuplicatedChunkStays) {
  Reassembler reassembler;
  accept(reassembler, chunk(1, 0, 2, text("first")));
  accept(reassembler, chunk(1, 0, 2, text("second")));
  accept(reassembler, chunk(1, 1, 2, text("!")));
  EXPECT_EQ(delivered(), std::vector<Bytes>{text("first!")});
}

TEST_F(ReassemblerTest, InterleavedFramesAreKeptApartByTheirIds) {
  Reassembler reassembler;
  accept(reassembler, chunk(7, 1, 2, text("B")));
  accept(reassembler, chunk(8, 0, 2, text("x")));
  accept(reassembler, chunk(7, 0, 2, text("A")));
  accept(reassembler, chunk(8, 1, 2, text("y")));
  EXPECT_EQ(delivered(), (std::vector<Bytes>{text("AB"), text("xy")}));
}

TEST_F(ReassemblerTest, DatagramShorterThanTheHeaderCreatesNothing) {
  Reassembler reassembler;
  accept(reassembler, Bytes{0x02, 0x00, 0x01, 0x00});
  accept(reassembler, Bytes{});
  EXPECT_EQ(reassembler.pendingFrames(), 0u);
  EXPECT_TRUE(delivered().empty());
}

TEST_F(ReassemblerTest, HeaderOnlyChunkCarriesAnEmptyPayload) {
  Reassembler reassembler;
  accept(reassembler, Bytes{0x02, 0x00, 0x01, 0x00, 0x02});
  EXPECT_EQ(reassembler.pendingFrames(), 1u);
  accept(reassembler, chunk(1, 1, 2, text("tail")));
  EXPECT_EQ(delivered(), std::vector<Bytes>{text("tail")});
}

TEST_F(ReassemblerTest, SingleChunkFrameCompletesAtOnce) {
  Reassembler reassembler;
  accept(reassembler, chunk(9, 0, 1, text("solo")));
  EXPECT_EQ(delivered(), std::vector<Bytes>{text("solo")});
  EXPECT_TRUE(logs.contains(testing::info("[WebTransport] Reassembled 4 byte frame from 1 chunks")));
}

TEST_F(ReassemblerTest, CountZeroEntryNeverCompletes) {
  Reassembler reassembler;
  accept(reassembler, chunk(3, 0, 0, text("a")));
  accept(reassembler, chunk(3, 0, 1, text("b")));
  EXPECT_EQ(reassembler.pendingFrames(), 1u);
  EXPECT_EQ(reassembler.pendingBytes(), 0u);
  EXPECT_TRUE(delivered().empty());
}

TEST_F(ReassemblerTest, OutOfRangeIndexStillCreatesTheEntry) {
  Reassembler reassembler;
  accept(reassembler, chunk(4, 5, 2, text("zz")));
  EXPECT_EQ(reassembler.pendingFrames(), 1u);
  accept(reassembler, chunk(4, 0, 2, text("a")));
  accept(reassembler, chunk(4, 1, 2, text("b")));
  EXPECT_EQ(delivered(), std::vector<Bytes>{text("ab")});
}

TEST_F(ReassemblerTest, AChunkWithAnotherCountContinuesTheEntryOfItsId) {
  Reassembler reassembler;
  // Within one lap of ids, a chunk under a pending id belongs to that entry,
  // whatever count it carries; the entry keeps its own.
  accept(reassembler, chunk(5, 0, 2, text("old")));
  accept(reassembler, chunk(5, 0, 9, text("new")));
  accept(reassembler, chunk(5, 1, 9, text("+")));
  EXPECT_EQ(delivered(), std::vector<Bytes>{text("old+")});
  EXPECT_TRUE(logs.contains(testing::info("[WebTransport] Reassembled 4 byte frame from 9 chunks")));
}

// A frame left incomplete (its last chunk lost) must not lend its chunks
// to the frame that reuses its id 65,536 chunked frames later, even one of
// the same size: that would deliver half of each as one frame.
TEST_F(ReassemblerTest, AnEntryFromALapOfIdsAgoIsNotContinued) {
  Reassembler reassembler;
  accept(reassembler, chunk(5, 0, 2, text("old")));
  // The sender's ids go round once (complete one-chunk frames on the way).
  for (std::uint32_t step = 16384; step < 65536; step += 16384)
    accept(reassembler, chunk(static_cast<std::uint16_t>(5 + step), 0, 1, text("-")));
  EXPECT_EQ(delivered().size(), 3u);
  accept(reassembler, chunk(5, 1, 2, text("B1")));
  accept(reassembler, chunk(5, 0, 2, text("B0")));
  EXPECT_EQ(delivered(), std::vector<Bytes>{text("B0B1")});
  EXPECT_EQ(reassembler.droppedFrames(), 1u);
  EXPECT_EQ(reassembler.pendingFrames(), 0u);
}

// Late chunks of a frame still find it while newer ids go past.
TEST_F(ReassemblerTest, ALateChunkStillCompletesItsFrame) {
  Reassembler reassembler;
  accept(reassembler, chunk(65535, 0, 2, text("a")));
  for (std::uint16_t id : {0, 1000, 30000}) accept(reassembler, chunk(id, 0, 1, text("-")));
  delivered();
  accept(reassembler, chunk(65535, 1, 2, text("b")));
  EXPECT_EQ(delivered(), std::vector<Bytes>{text("ab")});
}

TEST_F(ReassemblerTest, CompletedFrameIsHandedOverOnceAndForgotten) {
  Reassembler reassembler;
  EXPECT_EQ(reassembler.acceptChunk(chunk(1, 1, 2, text("y"))), std::nullopt);
  EXPECT_EQ(reassembler.acceptChunk(chunk(1, 0, 2, text("x"))), text("xy"));
  EXPECT_EQ(reassembler.pendingFrames(), 0u);
  EXPECT_EQ(reassembler.pendingBytes(), 0u);
  // The id is free again: a repeated last chunk starts a new entry.
  EXPECT_EQ(reassembler.acceptChunk(chunk(1, 0, 2, text("x"))), std::nullopt);
  EXPECT_EQ(reassembler.pendingFrames(), 1u);
}

TEST_F(ReassemblerTest, EntryBoundDropsTheOldestEntryFirst) {
  Reassembler reassembler;
  const std::size_t limit = kClientReassemblyLimits.maxPendingFrames;
  for (std::size_t id = 0; id <= limit; ++id) {
    accept(reassembler, chunk(static_cast<std::uint16_t>(id), 0, 2, text("a")));
  }
  EXPECT_EQ(reassembler.pendingFrames(), limit);

  accept(reassembler, chunk(0, 1, 2, text("b")));  // id 0 was evicted: starts over
  accept(reassembler, chunk(2, 1, 2, text("b")));  // id 2 survived
  EXPECT_EQ(delivered(), std::vector<Bytes>{text("ab")});
}

TEST_F(ReassemblerTest, ByteBoundDropsOldestEntriesAndLetsALegitimateFrameThrough) {
  Reassembler reassembler;
  const ReassemblyLimits limits = kClientReassemblyLimits;
  // A hostile relay leaves large chunks of many frames unfinished.
  const Bytes junk(60'000, 0xEE);
  const std::size_t junkFrames = limits.maxPendingBytes / junk.size() + 20;
  for (std::size_t id = 0; id < junkFrames; ++id) {
    accept(reassembler, chunk(static_cast<std::uint16_t>(1000 + id), 0, 2, junk));
    ASSERT_LE(reassembler.pendingBytes(), limits.maxPendingBytes);
  }
  EXPECT_LT(reassembler.pendingFrames(), junkFrames);

  // The earliest junk frames are the ones gone.
  accept(reassembler, chunk(1000, 1, 2, text("x")));
  EXPECT_TRUE(delivered().empty());
  accept(reassembler, chunk(static_cast<std::uint16_t>(1000 + junkFrames - 1), 1, 2, text("x")));
  EXPECT_EQ(delivered().size(), 1u);

  // The largest frame this protocol carries still arrives whole.
  Bytes frame(kMaxFrameSize);
  std::iota(frame.begin(), frame.end(), 0);
  std::uint16_t counter = 7;
  for (const Bytes& piece : splitFrame(frame, counter)) {
    accept(reassembler, piece);
    ASSERT_LE(reassembler.pendingBytes(), limits.maxPendingBytes);
  }
  EXPECT_EQ(delivered(), std::vector<Bytes>{frame});
}

TEST_F(ReassemblerTest, EntryThatAloneExceedsTheByteBoundIsDropped) {
  Reassembler reassembler(ReassemblyLimits{.maxPendingFrames = 16, .maxPendingBytes = 100});
  accept(reassembler, chunk(1, 0, 3, Bytes(60, 1)));
  accept(reassembler, chunk(1, 1, 3, Bytes(60, 2)));
  EXPECT_EQ(reassembler.pendingFrames(), 0u);
  EXPECT_EQ(reassembler.pendingBytes(), 0u);
  accept(reassembler, chunk(2, 0, 1, Bytes(200, 3)));
  EXPECT_EQ(reassembler.pendingBytes(), 0u);
  EXPECT_TRUE(delivered().empty());
}

}  // namespace
}  // namespace tolvane::protocol
