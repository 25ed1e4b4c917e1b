// The session loop's outgoing fair queue, over a fake session whose room the
// test hands out: a ping does not wait behind another flow's backlog, a
// bulk flow that stays above the target is trimmed at its head, what waits
// is reported, and it still counts against the JavaScript side's refusal.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/chunking.h"
#include "protocol/fair_queue.h"
#include "session_harness.h"

namespace tolvane::protocol {
namespace {

using namespace std::chrono_literals;
using testing::SessionHarness;

constexpr std::uint8_t kTcp = 6, kIcmp = 1;

// A Frame datagram carrying an IPv4 frame; the IP id field carries `number`.
Bytes ipDatagram(std::uint8_t protocol, std::uint16_t number, std::size_t size) {
  Bytes frame(size, 0);
  const Bytes head = {0x52, 0x54, 0, 0, 0, 0x0c, 0x52, 0x54, 0, 0, 0, 0x0a, 0x08, 0x00,
                      0x45, 0, 0, 0, static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number), 0, 0,
                      64, protocol, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0x13, 0x88, 0x00, 0x50};
  std::copy(head.begin(), head.end(), frame.begin());
  frame.insert(frame.begin(), 0x01);
  return frame;
}
Bytes bulk(std::uint16_t number) { return ipDatagram(kTcp, number, 900); }
Bytes ping() { return ipDatagram(kIcmp, 0xffff, 98); }
bool isPing(const Bytes& datagram) { return datagram.size() > 24 && datagram[1 + 23] == kIcmp; }
std::uint16_t numberOf(const Bytes& datagram) {
  return static_cast<std::uint16_t>(datagram[1 + 18] << 8 | datagram[1 + 19]);
}
std::vector<Bytes> framesSent(const testing::FakeSession& session) {
  std::vector<Bytes> out;
  for (const Bytes& datagram : session.sent)
    if (!datagram.empty() && datagram[0] == 0x01) out.push_back(datagram);
  return out;
}

// Lets the drains the loop has been posted run; bounded by turns, not time.
asio::awaitable<void> untilReported(SessionHarness& h, std::size_t before) {
  for (int turn = 0; turn < 100 && h.status.queueReports == before; ++turn)
    co_await asio::post(h.io, asio::use_awaitable);
}

TEST(SessionFairQueue, APingWaitsAtMostOneQuantumBehindABulkFlow) {
  SessionHarness harness;
  harness.session->room = 4;  // the bulk flow has had its turns: it is an old flow now
  for (std::uint16_t i = 0; i < 20; ++i) harness.outboundTx.send(bulk(i));
  std::vector<Bytes> afterPing;
  harness.run([&](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.session->waitUntil([&] { return !h.session->canSendDatagram(); });
    const std::size_t before = framesSent(*h.session).size();
    h.outboundTx.send(ping());
    h.session->grantRoom(10);
    co_await h.session->waitUntil([&] { return !h.session->canSendDatagram(); });
    const auto all = framesSent(*h.session);
    afterPing.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    h.requestShutdown();
  });
  ASSERT_EQ(harness.outcome, SessionOutcome::Stopped);
  std::size_t bulkBytesBefore = 0;
  bool pinged = false;
  for (const Bytes& datagram : afterPing) {
    if (isPing(datagram)) {
      pinged = true;
      break;
    }
    bulkBytesBefore += datagram.size();
  }
  EXPECT_TRUE(pinged);
  EXPECT_LE(bulkBytesBefore, FairQueueLimits{}.quantum);
  // The bulk flow's own order holds.
  std::vector<std::uint16_t> bulkOrder;
  for (const Bytes& datagram : framesSent(*harness.session))
    if (!isPing(datagram)) bulkOrder.push_back(numberOf(datagram));
  for (std::size_t i = 0; i < bulkOrder.size(); ++i) EXPECT_EQ(bulkOrder[i], i);
}

// One frame a millisecond, room for one every two: the bulk flow stays above
// CoDel's target and loses heads, counted; CoDel alone does not catch up
// with a sender that never slows down, so the time bound takes heads too.
// Its order and its newest frames survive.
TEST(SessionFairQueue, ABulkFlowThatStaysAboveTheTargetIsTrimmedAtItsHead) {
  SessionHarness harness;
  harness.simulate();
  harness.session->room = 0;
  constexpr std::uint16_t kFrames = 400;
  harness.run([&](SessionHarness& h) -> asio::awaitable<void> {
    for (std::uint16_t i = 0; i < kFrames; ++i) {
      h.now += 1ms;
      if (i % 2 == 1) h.session->room += 1;  // taken up by the next drain
      const std::size_t before = h.status.queueReports;
      h.outboundTx.send(bulk(i));
      co_await untilReported(h, before);
      if (h.status.queueReports == before) break;  // the loop does not report: fails below
    }
    h.session->setBackedUp(false);
    co_await h.session->waitUntil([&] { return h.status.queues && h.status.queues->datagrams == 0; });
    h.requestShutdown();
  });
  ASSERT_EQ(harness.outcome, SessionOutcome::Stopped);
  const auto sent = framesSent(*harness.session);
  const FairQueueDrops& drops = harness.status.drops;
  EXPECT_GT(drops.trimmed, 0u);
  EXPECT_EQ(drops.overflow, 0u);
  ASSERT_EQ(sent.size() + drops.trimmed + drops.stale, kFrames);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LT(numberOf(sent[i - 1]), numberOf(sent[i])) << i;
  EXPECT_EQ(numberOf(sent.back()), kFrames - 1);
  // No drop within CoDel's first interval (the 49 frames of the first 100 ms).
  for (std::uint16_t i = 0; i < 49; ++i) EXPECT_EQ(numberOf(sent[i]), i);
}

TEST(SessionFairQueue, WhatWaitsIsReportedAndCountsAgainstTheRefusal) {
  SessionHarness harness;
  harness.simulate();
  harness.session->setBackedUp(true);
  harness.session->transportQueued = 5;
  const auto start = harness.now;
  std::size_t queuedSeen = 0;
  std::optional<OutgoingQueueGauges> reported;
  Sender<Bytes>::Batch beyond{}, within{};
  harness.run([&](SessionHarness& h) -> asio::awaitable<void> {
    for (std::uint16_t i = 0; i < 2; ++i) h.outboundTx.send(bulk(i));
    std::uint16_t unused = 0;
    const auto before = h.status.queueReports;
    h.outboundTx.sendAll(splitFrame(Bytes(2000, 0x11), unused), 4096);  // three chunks, one frame
    co_await untilReported(h, before);
    h.now += 2ms;
    const auto beforePing = h.status.queueReports;
    h.outboundTx.send(ping());
    co_await untilReported(h, beforePing);
    reported = h.status.queues;
    queuedSeen = h.outboundTx.queued();
    beyond = h.outboundTx.sendAll(std::vector<Bytes>{ping(), ping()}, 7);
    within = h.outboundTx.sendAll(std::vector<Bytes>{ping(), ping()}, 8);
    h.requestShutdown();
  });
  ASSERT_TRUE(reported);
  const OutgoingQueueGauges& q = *reported;
  EXPECT_EQ(q.datagrams, 6u);
  EXPECT_EQ(q.bytes, 2u * 901 + (2000 + 3 * kChunkHeaderSize) + 99);
  ASSERT_TRUE(q.oldestHead);
  EXPECT_EQ(*q.oldestHead, start);
  EXPECT_EQ(q.transportDatagrams, 5u);
  // Taken from the outbound queue, still counted there.
  EXPECT_EQ(queuedSeen, 6u);
  EXPECT_EQ(beyond, Sender<Bytes>::Batch::Full);
  EXPECT_EQ(within, Sender<Bytes>::Batch::Queued);
}

}  // namespace
}  // namespace tolvane::protocol
