#include "protocol/chunking.h"

#include <gtest/gtest.h>

#include <numeric>

#include "protocol/log_capture.h"

namespace tolvane::protocol {
namespace {

using testing::LogCapture;

Bytes patternFrame(std::size_t length) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return frame;
}

struct SplitCase {
  std::size_t length;
  std::vector<std::size_t> chunkPayloads;  // empty: sent whole
};

std::ostream& operator<<(std::ostream& os, const SplitCase& c) { return os << c.length << " bytes"; }

class SplitFrameTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitFrameTable, CoversTheFrameFrontToBack) {
  LogCapture logs;
  const auto& param = GetParam();
  const Bytes frame = patternFrame(param.length);
  std::uint16_t counter = 0x1234;
  const auto datagrams = splitFrame(frame, counter);

  if (param.chunkPayloads.empty()) {
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].front(), 0x01);
    EXPECT_EQ(Bytes(datagrams[0].begin() + 1, datagrams[0].end()), frame);
    EXPECT_EQ(counter, 0x1234) << "whole frames take no id";
    EXPECT_TRUE(logs.records().empty());
    return;
  }

  ASSERT_EQ(datagrams.size(), param.chunkPayloads.size());
  Bytes rebuilt;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const Bytes& chunk = datagrams[i];
    ASSERT_EQ(chunk.size(), kChunkHeaderSize + param.chunkPayloads[i]);
    EXPECT_EQ(chunk[0], 0x02);
    EXPECT_EQ(chunk[1], 0x12);
    EXPECT_EQ(chunk[2], 0x34);
    EXPECT_EQ(chunk[3], i);
    EXPECT_EQ(chunk[4], datagrams.size());
    rebuilt.insert(rebuilt.end(), chunk.begin() + kChunkHeaderSize, chunk.end());
  }
  EXPECT_EQ(rebuilt, frame);
  EXPECT_EQ(counter, 0x1235);
  EXPECT_EQ(logs.records(), (std::vector{testing::info(fmt::format("[WebTransport] Sending {} bytes in {} chunks",
                                                                   param.length, datagrams.size()))}));
}

std::vector<std::size_t> fullChunksThen(std::size_t full, std::size_t last) {
  std::vector<std::size_t> sizes(full, kChunkPayloadSize);
  if (last) sizes.push_back(last);
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(Lengths, SplitFrameTable,
                         ::testing::Values(SplitCase{0, {}}, SplitCase{1, {}}, SplitCase{950, {}},
                                           SplitCase{951, {900, 51}}, SplitCase{1800, {900, 900}},
                                           SplitCase{1801, {900, 900, 1}}, SplitCase{2000, {900, 900, 200}},
                                           SplitCase{kMaxFrameSize, fullChunksThen(255, 0)}),
                         [](const auto& info) { return std::to_string(info.param.length) + "Bytes"; });

TEST(SplitFrame, EmptyFrameIsTheSingleKindByte) {
  std::uint16_t counter = 0;
  EXPECT_EQ(splitFrame({}, counter), (std::vector<Bytes>{{0x01}}));
}

TEST(SplitFrame, FrameIdsCountUpWrapAndSkipWholeFrames) {
  const Bytes big = patternFrame(1000);
  const Bytes small = patternFrame(10);
  std::uint16_t counter = 0;
  auto idOf = [](const std::vector<Bytes>& datagrams) { return datagrams[0][1] << 8 | datagrams[0][2]; };

  EXPECT_EQ(idOf(splitFrame(big, counter)), 0);
  splitFrame(small, counter);
  EXPECT_EQ(idOf(splitFrame(big, counter)), 1);

  counter = 65535;
  EXPECT_EQ(idOf(splitFrame(big, counter)), 0xFFFF);
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(idOf(splitFrame(big, counter)), 0);
}

TEST(SplitFrame, AfterSixtyFiveThousandFiveHundredThirtySixSplitsTheIdReturnsToZero) {
  const Bytes big = patternFrame(951);
  std::uint16_t counter = 0;
  for (int i = 0; i < 65536; ++i) splitFrame(big, counter);
  EXPECT_EQ(counter, 0);
}

}  // namespace
}  // namespace tolvane::protocol
