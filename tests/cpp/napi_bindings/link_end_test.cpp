#include "napi_bindings/link_end.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "protocol/chunking.h"
#include "protocol/log_capture.h"

namespace tolvane::napi {
namespace {

constexpr MacAddress kMac{0x52, 0x54, 0x0a, 0x1b, 0x2c, 0x3d};

// A link end whose worker half is kept here instead of by a worker.
struct OpenedEnd {
  LinkEnd end;
  WorkerLaunch worker = openLinkEnd(end, "https://127.0.0.1:9/", std::string("ab"), kMac);

  std::vector<Bytes> queued() {
    std::vector<Bytes> out;
    while (worker.outbound.drainInto(out) == TryReceive::Item) {
    }
    return out;
  }
};

TEST(LinkEnd, OpeningHandsTheWorkerTheOtherHalves) {
  OpenedEnd opened;
  EXPECT_EQ(opened.end.mac, kMac);
  EXPECT_EQ(opened.worker.mac, kMac);
  EXPECT_EQ(opened.worker.shared, opened.end.shared);
  EXPECT_EQ(opened.worker.url, "https://127.0.0.1:9/");
  EXPECT_EQ(opened.worker.certHash, std::optional<std::string>("ab"));
  EXPECT_TRUE(opened.worker.retry);
  EXPECT_FALSE(opened.worker.stopAtOnce);
  EXPECT_EQ(opened.worker.events, nullptr);

  ASSERT_TRUE(opened.worker.inbound.send(Bytes{1, 2, 3}));
  Bytes frame;
  ASSERT_EQ(opened.end.inbound.tryReceive(frame), TryReceive::Item);
  EXPECT_EQ(frame, (Bytes{1, 2, 3}));
}

TEST(LinkEnd, WithoutAGivenMacOneIsDerivedLocallyAdministered) {
  LinkEnd end;
  WorkerLaunch worker = openLinkEnd(end, "https://127.0.0.1:9/", std::nullopt, std::nullopt);
  EXPECT_EQ(end.mac[0], 0x52);
  EXPECT_EQ(end.mac[1], 0x54);
  EXPECT_EQ(worker.mac, end.mac);
  EXPECT_FALSE(worker.certHash.has_value());
}

struct QueueCase {
  const char* name;
  std::size_t size;
  bool queued;
  std::size_t datagrams;
};

class LinkEndQueueTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(LinkEndQueueTest, QueuesEveryDatagramOfAFrameOrNone) {
  const QueueCase& c = GetParam();
  OpenedEnd opened;
  testing::LogCapture logs;
  const Bytes frame(c.size, 0x5a);
  EXPECT_EQ(queueFrame(opened.end, frame), c.queued);
  EXPECT_EQ(opened.queued().size(), c.datagrams);
  const auto refusal = testing::error(
      fmt::format("[WebTransport] Frame of {} bytes is too large to send (at most {} bytes)", c.size,
                  protocol::kMaxFrameSize));
  EXPECT_EQ(logs.count(refusal), c.queued ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LinkEndQueueTest,
    ::testing::Values(QueueCase{"Empty", 0, true, 1}, QueueCase{"Whole", protocol::kWholeFrameLimit, true, 1},
                      QueueCase{"TwoChunks", protocol::kWholeFrameLimit + 1, true, 2},
                      QueueCase{"Largest", protocol::kMaxFrameSize, true, protocol::kMaxChunks},
                      QueueCase{"TooLarge", protocol::kMaxFrameSize + 1, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkEnd, EachChunkedFrameTakesTheNextId) {
  OpenedEnd opened;
  const Bytes frame(protocol::kWholeFrameLimit + 1, 1);
  ASSERT_TRUE(queueFrame(opened.end, frame));
  ASSERT_TRUE(queueFrame(opened.end, frame));
  EXPECT_EQ(opened.end.chunkCounter, 2);
  ASSERT_TRUE(queueFrame(opened.end, Bytes(10, 1)));
  EXPECT_EQ(opened.end.chunkCounter, 2) << "a whole frame takes no id";
}

TEST(LinkEnd, RefusesQuietlyOnceTheWorkerHasEndedOrWhileTheBacklogIsFull) {
  OpenedEnd full;
  for (std::size_t i = 0; i < kMaxQueuedOutbound; ++i) ASSERT_TRUE(queueFrame(full.end, Bytes(10, 1)));
  OpenedEnd ended;
  ended.worker.outbound.release();

  testing::LogCapture logs;
  EXPECT_FALSE(queueFrame(full.end, Bytes(10, 1)));
  EXPECT_FALSE(queueFrame(ended.end, Bytes(10, 1)));
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(full.queued().size(), kMaxQueuedOutbound);
}

TEST(LinkEnd, ErrorRecordsGoWhereTheEndDivertsThemForThatRecordOnly) {
  OpenedEnd opened;
  testing::LogCapture logs;  // every level of the client's records is made
  std::vector<std::string> diverted;
  opened.end.divertErrors = [&](std::string_view message) {
    diverted.emplace_back(message);
    return true;
  };
  EXPECT_FALSE(queueFrame(opened.end, Bytes(protocol::kMaxFrameSize + 1, 0)));
  EXPECT_EQ(diverted, (std::vector<std::string>{fmt::format(
                          "[WebTransport] Frame of {} bytes is too large to send (at most {} bytes)",
                          protocol::kMaxFrameSize + 1, protocol::kMaxFrameSize)}));

  // Another record of the same thread afterwards is not diverted.
  logging::client().error("unrelated");
  EXPECT_EQ(diverted.size(), 1u);
}

TEST(LinkEnd, StopSetsTheFlagAndWakesTheWaitingWorker) {
  OpenedEnd opened;
  int wakeups = 0;
  opened.worker.outbound.setWakeup([&] { ++wakeups; });
  requestStop(opened.end);
  EXPECT_TRUE(opened.end.shared->shutdownRequested.load());
  EXPECT_EQ(wakeups, 1);
  EXPECT_TRUE(opened.queued().empty()) << "stopping queues nothing";
}

}  // namespace
}  // namespace tolvane::napi
