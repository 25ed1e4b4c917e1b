#include "protocol/session_loop.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <thread>

#include "protocol/chunking.h"
#include "protocol/datagram.h"
#include "protocol/log_capture.h"
#include "protocol/ordered_datagram.h"
#include "protocol/session_harness.h"
#include "support/case_name.h"

namespace tolvane::protocol {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::SessionHarness;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Puts the kind byte 0x00 before the text: control("ab") gives 00 61 62. The tests below use 0x01
// for a whole frame and 0x02 for a chunk.
Bytes control(std::string_view s) {
  Bytes out{0x00};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Compares whole datagrams, so a payload that differs in one byte is not counted.
std::size_t countEqual(const std::vector<Bytes>& all, const Bytes& wanted) {
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), wanted));
}

// Works on its own copy, so the session's record stays intact. How many heartbeats go out depends
// on timing, and exact comparisons of sent data would be unstable with them in.
std::vector<Bytes> withoutHeartbeats(std::vector<Bytes> all) {
  std::erase(all, encodeHeartbeat());
  return all;
}

// The harness's default period is one hour, so a second heartbeat within this test could not come
// from the schedule and would break the equality below.
TEST(SessionLoop, HeartbeatGoesOutAtOnceAndOnlyOnSchedule) {
  LogCapture logs;
  SessionHarness harness;
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.session->waitUntil([&] { return !h.session->sent.empty(); });
    h.requestShutdown();
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  EXPECT_EQ(harness.session->sent, std::vector<Bytes>{encodeHeartbeat()});
  EXPECT_EQ(logs.count(testing::trace("[WebTransport] Heartbeat sent")), 1u);
}

TEST(SessionLoop, HeartbeatsRepeatWithThePeriod) {
  SessionHarness harness;
  harness.run(
      [](SessionHarness& h) -> asio::awaitable<void> {
        // With a 2 ms period, more beats may leave before the shutdown is noticed, so the checks
        // ask for at least four and not for an exact number.
        co_await h.session->waitUntil([&] { return h.session->sent.size() >= 4; });
        h.requestShutdown();
      },
      2ms);
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  EXPECT_GE(countEqual(harness.session->sent, encodeHeartbeat()), 4u);
}

TEST(SessionLoop, IdleSessionDoesNotSpin) {
  SessionHarness harness;
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    // A real timer is needed here: waitUntil() is re-checked on session activity, and an idle
    // session has none to offer.
    asio::steady_timer idle(h.io, 60ms);
    co_await idle.async_wait(asio::use_awaitable);
    h.requestShutdown();
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  // A 1 ms poll would have made some sixty passes.
  EXPECT_LT(harness.session->receiveAttempts, 10u);
}

// The order extension, in simulated time: what the loop sends is stamped,
// what it receives goes on in each flow's order, and a gap is given up on
// once its frames have waited the repair deadline and half a round trip.
TEST(SessionLoop, WithTheOrderExtensionFramesGoOnInTheirFlowsOrderWithinTheHold) {
  SessionHarness harness;
  harness.simulate();
  harness.session->agreedExtensions = {std::string(kOrderExtension)};
  harness.session->repair = 40ms;
  harness.session->rtt = transport::RttStats{.smoothed = 20ms};
  const auto ordered = [](std::uint16_t tag, std::uint16_t sequence) {
    return encodeOrdered(Bytes{0x01, static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(sequence)}, {tag, sequence});
  };
  const auto frame = [](std::uint16_t tag, std::uint16_t sequence) {
    return Bytes{static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(sequence)};
  };
  std::vector<Bytes> beforeTheGapIsGivenUp;
  std::size_t heldThen = 0;
  std::vector<Bytes> afterTheHold;
  harness.run([&](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.settle();
    for (const Bytes& datagram : {ordered(1, 1), ordered(2, 0), ordered(1, 0), ordered(1, 0), ordered(1, 3)})
      h.session->deliver(datagram);
    co_await h.session->waitUntil([&] { return h.session->pendingIncoming() == 0; });
    co_await h.advance(49ms);
    beforeTheGapIsGivenUp = h.inboundFrames();
    heldThen = h.status.held;
    co_await h.advance(1ms);
    afterTheHold = h.inboundFrames();
    (void)h.outboundTx.send(encodeFrame(Bytes(20, 0xAB)));
    co_await h.session->waitUntil([&] { return !withoutHeartbeats(h.session->sent).empty(); });
    h.requestShutdown();
  });
  EXPECT_TRUE(harness.status.inOrder);
  // Tag 2 did not wait for tag 1's gap; tag 1's frames went in order, the copy of 0 not at all.
  EXPECT_EQ(beforeTheGapIsGivenUp, (std::vector<Bytes>{frame(2, 0), frame(1, 0), frame(1, 1)}));
  EXPECT_EQ(heldThen, 1u);
  EXPECT_EQ(afterTheHold, std::vector<Bytes>{frame(1, 3)}) << "2 never came: 3 went on after 50 ms";
  EXPECT_EQ(harness.status.order.pastGapAfterHold, 1u);
  EXPECT_EQ(harness.status.order.duplicatesDropped, 1u);
  EXPECT_EQ(harness.status.held, 0u);
  const auto sent = withoutHeartbeats(harness.session->sent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], kOrderedFrameKind);
  auto plain = parseOrdered(Bytes(sent[0]));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->stamp.sequence, 0);
  EXPECT_EQ(plain->plain, encodeFrame(Bytes(20, 0xAB)));
}

// Without it, the ordered kinds are unknown and frames go out plain.
TEST(SessionLoop, WithoutTheOrderExtensionTheOrderedKindsAreUnknown) {
  LogCapture logs;
  SessionHarness harness;
  harness.session->deliver(encodeOrdered(Bytes{0x01, 1, 2}, {1, 0}));
  harness.run([&](SessionHarness& h) -> asio::awaitable<void> {
    (void)h.outboundTx.send(encodeFrame(Bytes(20, 0xAB)));
    co_await h.session->waitUntil(
        [&] { return h.session->pendingIncoming() == 0 && !withoutHeartbeats(h.session->sent).empty(); });
    h.requestShutdown();
  });
  EXPECT_FALSE(harness.status.inOrder);
  EXPECT_TRUE(harness.inboundFrames().empty());
  EXPECT_TRUE(logs.contains({spdlog::level::warn, "[WebTransport] Unknown message type: 3"}));
  EXPECT_EQ(withoutHeartbeats(harness.session->sent), std::vector<Bytes>{encodeFrame(Bytes(20, 0xAB))});
}

TEST(SessionLoop, ReportsIncompleteFramesGivenUpByTheLimitsAndAtTheEnd) {
  SessionHarness harness;
  const std::size_t limit = kClientReassemblyLimits.maxPendingFrames;
  // One more unfinished frame than the table holds: the oldest is pushed out.
  for (std::size_t id = 0; id <= limit; ++id) {
    // The bytes are kind 2, the id with its high byte first, index 0, count 2 and one payload
    // byte. Id 300 would be sent as 01 2C. Chunk 1 never follows, so none of these frames can
    // complete.
    harness.session->deliver(Bytes{0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 2, 'x'});
  }
  std::size_t droppedWhileUp = 0;
  // The coroutine reaches its captures through the lambda object. run() keeps that object in its
  // driver parameter until it returns, so the captures stay valid across each co_await.
  harness.run([&](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.session->waitUntil([&] { return h.session->pendingIncoming() == 0; });
    // Read before shutdown is requested, to tell the one frame pushed out by the limit from those
    // given up when the session closes. In total that makes 1 evicted plus `limit` still pending.
    droppedWhileUp = h.status.incompleteDropped;
    h.requestShutdown();
  });
  EXPECT_EQ(droppedWhileUp, 1u);
  EXPECT_EQ(harness.status.incompleteDropped, limit + 1) << "the pending ones are given up with the session";
}

// What one sequence of datagrams must lead to. An empty assignedIp means that the address set
// before the run must survive, and an empty warnings list means that no warning may be logged.
struct DispatchCase {
  std::string name;
  std::vector<Bytes> received;
  std::vector<Bytes> frames;
  bool registered;
  std::optional<Ipv4Address> assignedIp;
  std::vector<testing::LogRecord> warnings;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const DispatchCase& c) { return os << c.name; }

class SessionDispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(SessionDispatch, AppliesEachReceivedDatagram) {
  LogCapture logs;
  SessionHarness harness;
  harness.status.assignedIp = Ipv4Address{1, 1, 1, 1};  // left by an earlier session
  // Everything is queued before the loop starts, so the order of handling is the order in the
  // table and does not depend on timing.
  for (const Bytes& datagram : GetParam().received) harness.session->deliver(datagram);
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.session->waitUntil([&] { return h.session->pendingIncoming() == 0; });
    h.requestShutdown();
  });
  const auto& expected = GetParam();
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  EXPECT_EQ(harness.inboundFrames(), expected.frames);
  EXPECT_EQ(harness.status.registered, expected.registered);
  // The preset address separates "left alone" from "cleared": a loop that reset the address on bad
  // input would fail here.
  EXPECT_EQ(harness.status.assignedIp, expected.assignedIp.value_or(Ipv4Address{1, 1, 1, 1}));
  std::vector<testing::LogRecord> warnings;
  for (auto& record : logs.records()) {
    // Other levels are left out, since the loop also logs routine records such as heartbeats. The
    // full list is compared afterwards, which catches extra or reordered warnings too.
    if (record.level == spdlog::level::warn) warnings.push_back(record);
  }
  EXPECT_EQ(warnings, expected.warnings);
}

// The first byte picks the handling. Chunk 02 00 01 00 01 'z' is id 1, index 0 of 1, so it
// completes at once and yields "z". In the malformed address 256 does not fit in a byte: the
// session still counts as registered but the old address stays. The unknown kinds are followed by
// a valid frame to show that they do not stop the loop, and 0xFF is reported in decimal as 255.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, SessionDispatch,
    ::testing::Values(
        DispatchCase{"empty_is_ignored", {Bytes{}}, {}, false, {}, {}},
        DispatchCase{"empty_frame", {Bytes{0x01}}, {Bytes{}}, false, {}, {}},
        DispatchCase{"frames_in_order", {Bytes{0x01, 'a'}, Bytes{0x01, 'b', 'c'}}, {text("a"), text("bc")}, false, {}, {}},
        DispatchCase{"empty_control_is_ignored", {Bytes{0x00}}, {}, false, {}, {}},
        DispatchCase{"heartbeat_from_relay_is_ignored", {control(R"({"type":"Heartbeat"})")}, {}, false, {}, {}},
        DispatchCase{"assigned", {control(R"({"type":"Assigned","ip":[10,0,0,2]})")}, {}, true, Ipv4Address{10, 0, 0, 2}, {}},
        DispatchCase{"second_assigned_wins",
                     {control(R"({"type":"Assigned","ip":[10,0,0,2]})"), control(R"({"type":"Assigned","ip":[10,0,0,3]})")},
                     {}, true, Ipv4Address{10, 0, 0, 3}, {}},
        DispatchCase{"malformed_address_keeps_the_old_one", {control(R"({"type":"Assigned","ip":[10,0,0,256]})")}, {},
                     true, {}, {}},
        DispatchCase{"chunk_goes_to_the_reassembler", {Bytes{0x02, 0, 1, 0, 1, 'z'}}, {text("z")}, false, {}, {}},
        DispatchCase{"unknown_kinds_are_reported",
                     {Bytes{0x03}, Bytes{0x07, 1, 2}, Bytes{0xFF}, Bytes{0x01, 'k'}},
                     {text("k")},
                     false,
                     {},
                     {testing::warn("[WebTransport] Unknown message type: 3"),
                      testing::warn("[WebTransport] Unknown message type: 7"),
                      testing::warn("[WebTransport] Unknown message type: 255")}}),
    [](const auto& info) { return info.param.name; });

// The description must equal the text that the loop puts into its log for this error, since the
// tests compare the complete message.
struct SendFailureCase {
  transport::SendError error;
  std::string description;
};

class SessionSendFailure : public ::testing::TestWithParam<SendFailureCase> {};

TEST_P(SessionSendFailure, FailedOutboundItemLosesTheSessionAndIsNotRetried) {
  LogCapture logs;
  SessionHarness harness;
  const Bytes doomed{0x01, 'x'};
  const Bytes after{0x01, 'y'};
  harness.outboundTx.send(doomed);
  harness.outboundTx.send(after);
  // Fails by content and not by call number, so the opening heartbeat and the second frame would
  // both be accepted. The loss can then come from nothing but the doomed frame.
  harness.session->failSend = [&](ByteView payload) -> std::optional<transport::SendError> {
    if (Bytes(payload.begin(), payload.end()) == doomed) return GetParam().error;
    return std::nullopt;
  };
  // No driver is needed: the failed send itself has to end the loop.
  harness.run();
  EXPECT_EQ(harness.outcome, SessionOutcome::Lost);
  EXPECT_TRUE(logs.contains(testing::error("Failed to send datagram: " + GetParam().description)));
  EXPECT_EQ(countEqual(harness.session->sent, doomed), 0u);
  Bytes left;
  // The first item left being `after` shows two things: the doomed frame was taken off the queue
  // and not put back, and the loop stopped before it touched the next one.
  ASSERT_EQ(harness.outboundRx.tryReceive(left), TryReceive::Item) << "items behind the failed one stay queued";
  EXPECT_EQ(left, after);
}

// The first heartbeat is due at once, so this fails at the start of the session without waiting
// for a period. It is logged as a warning, whereas a failed outbound item is logged as an error.
TEST_P(SessionSendFailure, FailedHeartbeatLosesTheSession) {
  LogCapture logs;
  SessionHarness harness;
  harness.session->failSend = [&](ByteView payload) -> std::optional<transport::SendError> {
    if (Bytes(payload.begin(), payload.end()) == encodeHeartbeat()) return GetParam().error;
    return std::nullopt;
  };
  harness.run();
  EXPECT_EQ(harness.outcome, SessionOutcome::Lost);
  EXPECT_TRUE(logs.contains(testing::warn("[WebTransport] Failed to send heartbeat: " + GetParam().description)));
}

INSTANTIATE_TEST_SUITE_P(Errors, SessionSendFailure,
                         ::testing::Values(SendFailureCase{transport::SendError::NotConnected, "not connected"},
                                           SendFailureCase{transport::SendError::PeerNoDatagrams,
                                                           "peer does not support datagrams"},
                                           SendFailureCase{transport::SendError::TooLarge,
                                                           "datagram payload too large"}),
                         [](const auto& info) { return testing::caseName(info.param.description); });

TEST(SessionLoop, EndedSessionIsLostAfterItsBufferedDatagrams) {
  LogCapture logs;
  SessionHarness harness;
  harness.session->deliver(Bytes{0x01, 'l', 'a', 's', 't'});
  // The end is already known when the loop first looks, with a datagram still buffered. The loop
  // must hand that datagram over before it reports the loss.
  harness.session->end("closed by peer (code 0)");
  harness.run();
  EXPECT_EQ(harness.outcome, SessionOutcome::Lost);
  EXPECT_EQ(harness.inboundFrames(), std::vector<Bytes>{text("last")});
  EXPECT_TRUE(logs.contains(testing::warn("[WebTransport] Connection lost: closed by peer (code 0)")));
}

TEST(SessionLoop, SessionEndingWhileIdleWakesTheLoop) {
  SessionHarness harness;
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    // The opening heartbeat shows that the loop is up. With an hour to the next one, the end of
    // the session has to do the waking.
    co_await h.session->waitUntil([&] { return !h.session->sent.empty(); });
    h.session->end("idle timeout");
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Lost);
}

TEST(SessionLoop, ShutdownStopsWithoutSendingWhatIsQueued) {
  LogCapture logs;
  SessionHarness harness;
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.session->waitUntil([&] { return !h.session->sent.empty(); });
    // There is no co_await between these two lines, so the loop, which runs on the same thread,
    // finds the flag and the queued frame together. The flag must win, and the frame must not go
    // out.
    h.status.shutdown = true;
    h.outboundTx.send(Bytes{0x01, 'q'});
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  EXPECT_EQ(withoutHeartbeats(harness.session->sent), std::vector<Bytes>{});
  EXPECT_TRUE(logs.contains(testing::info("[WebTransport] Shutdown requested during connection")));
}

TEST(SessionLoop, ShutdownRequestedBeforeEntryStopsAtTheFirstPass) {
  SessionHarness harness;
  harness.status.shutdown = true;
  harness.run();
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  // Not even the heartbeat that is otherwise due at once may be sent.
  EXPECT_TRUE(harness.session->sent.empty());
}

TEST(SessionLoop, CollectedSenderDrainsTheQueueThenStops) {
  LogCapture logs;
  SessionHarness harness;
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.session->waitUntil([&] { return !h.session->sent.empty(); });
    h.outboundTx.send(Bytes{0x01, 'a'});
    h.outboundTx.send(Bytes{0x01, 'b'});
    // Releasing the sender differs from a shutdown request: what was queued before it still goes
    // out, and the loop then ends as Stopped, not Lost.
    h.outboundTx.release();
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  EXPECT_EQ(withoutHeartbeats(harness.session->sent), (std::vector<Bytes>{{0x01, 'a'}, {0x01, 'b'}}));
  EXPECT_TRUE(logs.contains(testing::warn("[WebTransport] TX channel disconnected")));
}

TEST(SessionLoop, FramesForACollectedReceiverAreDroppedAndTheSessionGoesOn) {
  SessionHarness harness;
  // With the receiver gone before the start, both ways of producing a frame, a plain one and one
  // rebuilt from chunks, meet a closed channel.
  harness.inboundRx.release();
  harness.session->deliver(Bytes{0x01, 'a'});
  harness.session->deliver(Bytes{0x02, 0, 1, 0, 1, 'z'});  // completes a chunked frame
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.session->waitUntil([&] { return h.session->pendingIncoming() == 0; });
    h.outboundTx.send(Bytes{0x01, 'b'});
    // Seeing this frame leave proves that the loop outlived the two failed deliveries; an emptied
    // incoming queue alone would not show it.
    co_await h.session->waitUntil([&] { return countEqual(h.session->sent, Bytes{0x01, 'b'}) == 1; });
    h.requestShutdown();
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
}

TEST(SessionLoop, ItemsQueuedBeforeTheSessionGoOutWithoutAWakeup) {
  SessionHarness harness;
  // Both items are queued before a loop exists that could be woken for them, and the driver sends
  // nothing more. The loop has to look into the queue by itself when it starts.
  harness.outboundTx.send(Bytes{0x01, '1'});
  harness.outboundTx.send(Bytes{0x01, '2'});
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.session->waitUntil([&] { return withoutHeartbeats(h.session->sent).size() == 2; });
    h.requestShutdown();
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  EXPECT_EQ(withoutHeartbeats(harness.session->sent), (std::vector<Bytes>{{0x01, '1'}, {0x01, '2'}}));
}

// The transport learns which datagrams carry one frame, so that it does
// not repair chunks of a frame that is lost anyway.
TEST(SessionLoop, ChunksGoOutAsOneRepairGroupWholeFramesAsNone) {
  SessionHarness harness;
  std::uint16_t counter = 0;
  for (const Bytes& datagram : splitFrame(Bytes(2000, 7), counter)) harness.outboundTx.send(Bytes(datagram));
  harness.outboundTx.send(Bytes{0x01, 'w'});
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    // 2000 bytes split into three chunks, plus the whole frame, make four datagrams.
    co_await h.session->waitUntil([&] { return withoutHeartbeats(h.session->sent).size() == 4; });
    h.requestShutdown();
  });
  std::vector<std::uint64_t> groups;
  // sent and sentGroups run in parallel, so heartbeats are skipped by index here. Filtering sent
  // on its own would shift the positions and pair datagrams with the wrong groups.
  for (std::size_t i = 0; i < harness.session->sent.size(); ++i)
    if (harness.session->sent[i] != encodeHeartbeat()) groups.push_back(harness.session->sentGroups[i]);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_NE(groups[0], 0u);
  EXPECT_EQ(groups[1], groups[0]);
  EXPECT_EQ(groups[2], groups[0]);
  EXPECT_EQ(groups[3], 0u);
}

TEST(SessionLoop, FramesFromAnotherThreadAllLeaveInOrder) {
  SessionHarness harness;
  constexpr int kFrames = 2000;
  std::thread javascript([&] {
    for (int i = 0; i < kFrames; ++i) {
      // The number is spread over two bytes because 2000 frames do not fit in one: frame 1999
      // carries 07 CF. A lost, repeated or swapped frame therefore shows up in the comparison.
      harness.outboundTx.send(Bytes{0x01, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
      // Yielding now and then lets the loop run in between, so that sends meet both a busy and a
      // waiting loop.
      if (i % 64 == 0) std::this_thread::yield();
    }
    // Ends the loop once the queue is drained, which is why run() gets no driver.
    harness.outboundTx.release();
  });
  harness.run();
  // Joined before the assertions, as a failing ASSERT returns early and would destroy a
  // std::thread that is still joinable, which terminates the program.
  javascript.join();
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  const auto sent = withoutHeartbeats(harness.session->sent);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(sent[i], (Bytes{0x01, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
  }
}

// One byte of numbering: frames are distinct for i below 256.
Bytes numberedFrame(int i) { return Bytes{0x01, static_cast<std::uint8_t>(i)}; }

TEST(SessionLoop, FullTransportKeepsFramesQueuedThenSendsThemInOrder) {
  SessionHarness harness;
  constexpr int kFrames = 10;
  // Heartbeats use up room as well. If the opening one goes first, two frames fit before the
  // transport is full, so the check on `stalled` is an upper bound of 3.
  harness.session->room = 3;
  for (int i = 0; i < kFrames; ++i) harness.outboundTx.send(numberedFrame(i));
  std::size_t stalled = 0;
  std::size_t attemptsWhileFull = 0;
  harness.run([&](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.session->waitUntil([&] { return !h.session->canSendDatagram(); });
    // Time for the loop to misbehave, if it would: spin or send regardless.
    const std::size_t attemptsBefore = h.session->receiveAttempts;
    // Waits on a timer because the session should be quiet now, and a quiet session would not wake
    // waitUntil().
    asio::steady_timer pause(h.io, 30ms);
    co_await pause.async_wait(asio::use_awaitable);
    stalled = withoutHeartbeats(h.session->sent).size();
    attemptsWhileFull = h.session->receiveAttempts - attemptsBefore;
    // Raises the room from 0 to 100 and wakes whoever waits for the transport to become sendable.
    // The frames still queued must follow without another send.
    h.session->grantRoom(100);
    co_await h.session->waitUntil([&] { return withoutHeartbeats(h.session->sent).size() >= kFrames; });
    h.requestShutdown();
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  EXPECT_LE(stalled, 3u) << "frames went out while the transport was full";
  EXPECT_LT(attemptsWhileFull, 10u) << "the loop spins while the transport is full";
  // Heartbeats may be sent to a full transport, frames may not, so just the heartbeats are
  // filtered out of this list.
  EXPECT_EQ(withoutHeartbeats(harness.session->sentWhileFull), std::vector<Bytes>{});
  std::vector<Bytes> expected;
  for (int i = 0; i < kFrames; ++i) expected.push_back(numberedFrame(i));
  EXPECT_EQ(withoutHeartbeats(harness.session->sent), expected);
}

TEST(SessionLoop, FullTransportStillSeesShutdown) {
  SessionHarness harness;
  harness.session->room = 1;
  for (int i = 0; i < 5; ++i) harness.outboundTx.send(numberedFrame(i));
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.session->waitUntil([&] { return !h.session->canSendDatagram(); });
    // The loop may be waiting for room at this point, and none is granted. The wake-up through the
    // outbound queue must reach it all the same.
    h.requestShutdown();
  });
  ASSERT_EQ(harness.outcome, SessionOutcome::Stopped);
  EXPECT_LE(withoutHeartbeats(harness.session->sent).size(), 1u);
  Bytes left;
  // Of five frames at most one found room, so at least four must still be in the queue.
  ASSERT_EQ(harness.outboundRx.tryReceive(left), TryReceive::Item) << "the unsent frames stay queued";
}

TEST(SessionLoop, FullTransportStillReceivesAndSendsHeartbeats) {
  SessionHarness harness;
  harness.session->room = 1;
  for (int i = 0; i < 5; ++i) harness.outboundTx.send(numberedFrame(i));
  harness.run(
      [](SessionHarness& h) -> asio::awaitable<void> {
        co_await h.session->waitUntil([&] { return !h.session->canSendDatagram(); });
        h.session->deliver(Bytes{0x01, 'i', 'n'});
        co_await h.session->waitUntil([&] {
          // Both directions are checked while no room is ever granted: the incoming datagram is
          // taken, and two heartbeats leave after the transport has become full. The one that may
          // have used the last room is not in sentWhileFull.
          return h.session->pendingIncoming() == 0 && countEqual(h.session->sentWhileFull, encodeHeartbeat()) >= 2;
        });
        h.requestShutdown();
      },
      2ms);
  ASSERT_EQ(harness.outcome, SessionOutcome::Stopped);
  EXPECT_EQ(harness.inboundFrames(), std::vector<Bytes>{text("in")});
  EXPECT_EQ(withoutHeartbeats(harness.session->sentWhileFull), std::vector<Bytes>{});
  // The single place goes either to a heartbeat or to a frame, so zero frames is a valid result
  // too.
  EXPECT_LE(withoutHeartbeats(harness.session->sent).size(), 1u);
}

TEST(SessionLoop, ShutdownFromAnotherThreadWakesAnIdleLoop) {
  SessionHarness harness;
  std::thread javascript([&] {
    // Gives the loop a chance to go idle first. The test does not depend on it: a flag raised
    // earlier must stop the loop as well.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    harness.requestShutdown();
  });
  harness.run();
  javascript.join();
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
}

// ---- Repeating Register until the relay answers ----

const Bytes kRegister = encodeRegister({0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF});

std::size_t registersSent(const testing::FakeSession& session) { return countEqual(session.sent, kRegister); }

// The delay is the unit times 1, 2, 4 and then 8: after two repeats it is 4 x 3 ms = 12 ms. The
// counts 1000 and SIZE_MAX are there because a doubling without a cap would overflow on them.
TEST(RegisterRetryDelay, DoublesFromOneUnitToEightThenStays) {
  const std::vector<std::pair<std::size_t, int>> cases{{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 8}, {5, 8}, {1000, 8},
                                                       {SIZE_MAX, 8}};
  for (const auto& [retriesSent, units] : cases) {
    EXPECT_EQ(registerRetryDelay(retriesSent, 3ms), units * 3ms) << "after " << retriesSent << " repeats";
  }
}

TEST(SessionLoopRegisterRetry, RepeatsAfterOneTwoFourThenEveryEightSecondsUntilTheRelayAnswers) {
  SessionHarness harness;
  // The clock and the retry settings are handed to the loop when run() constructs it, so both must
  // be set before that call.
  harness.simulate();
  harness.registerRetry = RegisterRetry{kRegister};
  std::vector<std::size_t> justBefore, atDue, afterReply;
  harness.run([&](SessionHarness& h) -> asio::awaitable<void> {
    // Simulated time may move only after the loop has started its schedule. Without this,
    // advance() could also take the loop's very first wait for its reaction to the new time.
    co_await h.settle();
    for (auto delay : {1s, 2s, 4s, 8s, 8s, 8s}) {
      // Stops 1 ms short of each due time, then steps onto it. The repeats fall due 1, 3, 7, 15,
      // 23 and 31 s after the start, and each pair of counts shows that one came neither early nor
      // late.
      co_await h.advance(delay - 1ms);
      justBefore.push_back(registersSent(*h.session));
      co_await h.advance(1ms);
      atDue.push_back(registersSent(*h.session));
    }
    h.session->deliver(control(R"({"type":"Assigned","ip":[10,0,0,2]})"));
    // The reply must have been taken before time moves on; otherwise a repeat could fall due while
    // it still sits in the queue.
    co_await h.session->waitUntil([&] { return h.session->pendingIncoming() == 0; });
    // Two ordinary steps and a jump of an hour: the count must stay at 6 even when many periods
    // have gone by.
    for (auto delay : {8s, 8s, 3600s}) {
      co_await h.advance(delay);
      afterReply.push_back(registersSent(*h.session));
    }
    h.requestShutdown();
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  EXPECT_EQ(justBefore, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(atDue, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(afterReply, (std::vector<std::size_t>{6, 6, 6}));
  EXPECT_TRUE(harness.status.registered);
}

// stopsRepeats tells whether this datagram counts as the relay's answer.
struct ReplyCase {
  std::string name;
  Bytes received;
  bool stopsRepeats;
};

std::ostream& operator<<(std::ostream& os, const ReplyCase& c) { return os << c.name; }

class SessionRegisterReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SessionRegisterReply, AnyControlDatagramEndsTheRepeats) {
  SessionHarness harness;
  harness.simulate();
  harness.registerRetry = RegisterRetry{kRegister};
  // Queued ahead of the start, so an accepted answer must suppress even the first repeat.
  harness.session->deliver(GetParam().received);
  harness.run([&](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.settle();
    for (auto delay : {1s, 2s, 4s, 8s}) co_await h.advance(delay);
    h.requestShutdown();
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  // The four steps add up to 15 s, with repeats due at 1, 3, 7 and 15 s. An ignored datagram
  // therefore leaves four, an accepted one none.
  EXPECT_EQ(registersSent(*harness.session), GetParam().stopsRepeats ? 0u : 4u);
}

// The kind byte alone decides: a control datagram counts even if it is empty, lacks an address or
// has another type. Frames, chunks, unknown kinds and empty datagrams leave the repeats running.
INSTANTIATE_TEST_SUITE_P(
    Replies, SessionRegisterReply,
    ::testing::Values(ReplyCase{"assigned", control(R"({"type":"Assigned","ip":[10,0,0,2]})"), true},
                      ReplyCase{"assigned_without_address", control(R"({"type":"Assigned"})"), true},
                      ReplyCase{"other_control_text", control(R"({"type":"Welcome"})"), true},
                      ReplyCase{"empty_control", Bytes{0x00}, true},
                      ReplyCase{"frame", Bytes{0x01, 'f'}, false},
                      ReplyCase{"chunk", Bytes{0x02, 0, 1, 0, 1, 'z'}, false},
                      ReplyCase{"unknown_kind", Bytes{0x07}, false},
                      ReplyCase{"empty", Bytes{}, false}),
    [](const auto& info) { return info.param.name; });

TEST(SessionLoopRegisterRetry, EverySessionStartsTheScheduleAfresh) {
  SessionHarness harness;
  harness.simulate();
  harness.registerRetry = RegisterRetry{kRegister};
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.settle();
    for (auto delay : {1s, 2s, 4s, 8s}) co_await h.advance(delay);  // now at the 8 s step
    h.session->end("idle timeout");
  });
  ASSERT_EQ(harness.outcome, SessionOutcome::Lost);
  // Replaces the session, clears the outcome and restarts the io_context, which the first run had
  // stopped. Simulated time is not reset, so the second schedule has to count from its own start.
  const auto first = harness.nextSession();
  std::vector<std::size_t> seen;
  harness.run([&](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.settle();
    for (auto delay : {1s, 2s, 4s}) {
      co_await h.advance(delay);
      seen.push_back(registersSent(*h.session));
    }
    h.requestShutdown();
  });
  EXPECT_EQ(registersSent(*first), 4u);
  // Had the 8 s step been carried over, nothing would be due within these 1 + 2 + 4 = 7 s and the
  // counts would all be 0.
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3}));
}

TEST(SessionLoopRegisterRetry, RepeatsArriveWithoutOutsideWakeUps) {
  SessionHarness harness;
  // Runs on the real clock with a unit of 1 ms, so four repeats take about 1 + 2 + 4 + 8 = 15 ms.
  // No advance() wakes the loop here, and the next heartbeat is an hour away; its own timer has to
  // do it.
  harness.registerRetry = RegisterRetry{kRegister, 1ms};
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.session->waitUntil([&] { return registersSent(*h.session) >= 4; });
    h.requestShutdown();
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped) << "the repeats did not come by themselves";
}

TEST(SessionLoopRegisterRetry, WaitingForTheRelayDoesNotSpin) {
  SessionHarness harness;
  harness.registerRetry = RegisterRetry{kRegister};
  harness.run([](SessionHarness& h) -> asio::awaitable<void> {
    asio::steady_timer idle(h.io, 60ms);
    co_await idle.async_wait(asio::use_awaitable);
    h.requestShutdown();
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Stopped);
  // The first repeat is due after one second, far beyond the 60 ms of this test.
  EXPECT_EQ(registersSent(*harness.session), 0u);
  EXPECT_LT(harness.session->receiveAttempts, 10u);
}

TEST_P(SessionSendFailure, FailedRegisterRepeatLosesTheSession) {
  LogCapture logs;
  SessionHarness harness;
  // The short unit makes the first repeat fall due after 1 ms of real time, and its failure ends
  // the run without a driver.
  harness.registerRetry = RegisterRetry{kRegister, 1ms};
  harness.session->failSend = [&](ByteView payload) -> std::optional<transport::SendError> {
    if (Bytes(payload.begin(), payload.end()) == kRegister) return GetParam().error;
    return std::nullopt;
  };
  harness.run();
  EXPECT_EQ(harness.outcome, SessionOutcome::Lost);
  EXPECT_TRUE(logs.contains(testing::error("[WebTransport] Failed to send registration: " + GetParam().description)));
}

// A send that throws instead of failing ends the session with the
// exception, whichever wait it came from: nothing goes on half watched.
TEST(SessionLoop, ASendThatThrowsLeavesRunWithTheException) {
  const std::vector<std::pair<std::string, Bytes>> cases{{"heartbeat", encodeHeartbeat()},
                                                         {"register_repeat", kRegister}};
  for (const auto& [name, sendThatThrows] : cases) {
    // A copy: clang 14 cannot capture a structured binding.
    const Bytes& throwing = sendThatThrows;
    SessionHarness harness;
    harness.session->failSend = [&](ByteView payload) -> std::optional<transport::SendError> {
      if (Bytes(payload.begin(), payload.end()) == throwing) throw std::runtime_error("send threw");
      return std::nullopt;
    };
    SessionLoop loop(harness.io.get_executor(), harness.session,
                     {harness.status, harness.outboundRx, harness.inboundTx}, 1h, RegisterRetry{kRegister, 1ms});
    std::optional<std::exception_ptr> thrown;
    asio::co_spawn(harness.io, loop.run(), [&](std::exception_ptr failure, SessionOutcome) {
      thrown = failure;
      harness.io.stop();
    });
    harness.io.run_for(10s);
    ASSERT_TRUE(thrown.has_value()) << name << ": the loop did not end";
    ASSERT_TRUE(*thrown) << name;
    EXPECT_THROW(std::rethrow_exception(*thrown), std::runtime_error) << name;
  }
}

TEST(SessionLoop, WithAnArrivalHookAnExchangeNeverWakesTheLoop) {
  SessionHarness harness;
  // Must be set before run(), as the fake refuses a hook while this is false.
  harness.session->offersArrivalHook = true;
  constexpr int kExchanges = 100;
  std::size_t waitsWhenIdle = 0;
  harness.run([&](SessionHarness& h) -> asio::awaitable<void> {
    co_await h.settle();
    // Taken once the loop is idle; the same number at the end means that no exchange made it start
    // another wait.
    waitsWhenIdle = h.session->receiveWaits;
    for (int i = 0; i < kExchanges; ++i) {
      h.outboundTx.send(Bytes{0x01, static_cast<std::uint8_t>(i)});
      // Waits until this frame is out before answering, so the exchanges do not overlap and each
      // send starts from an idle loop.
      co_await h.session->waitUntil([&] { return withoutHeartbeats(h.session->sent).size() == std::size_t(i) + 1; });
      // deliver() calls the hook first and returns without waking the receiver if the hook has
      // emptied the queue. A hook that left the datagram there would wake the loop and raise
      // receiveWaits.
      h.session->deliver(Bytes{0x01, static_cast<std::uint8_t>(i)});
    }
    // The session's end still reaches the loop.
    h.session->end("gone");
  });
  EXPECT_EQ(harness.outcome, SessionOutcome::Lost);
  // Sent from the posted drains, received in the hook: the loop's one
  // wait began before the first frame and ended with the session.
  EXPECT_EQ(harness.session->receiveWaits, waitsWhenIdle);
  const auto sent = withoutHeartbeats(harness.session->sent);
  const auto received = harness.inboundFrames();
  ASSERT_EQ(sent.size(), std::size_t(kExchanges));
  ASSERT_EQ(received.size(), std::size_t(kExchanges));
  for (int i = 0; i < kExchanges; ++i) {
    EXPECT_EQ(sent[i], (Bytes{0x01, static_cast<std::uint8_t>(i)}));
    // Incoming frames are handed over without their kind byte, so one byte is left.
    EXPECT_EQ(received[i], Bytes{static_cast<std::uint8_t>(i)});
  }
  // The loop object lives inside run(). A hook still installed after it returned could call into a
  // destroyed loop on the next delivery.
  EXPECT_FALSE(harness.session->hookInstalled());
}

TEST(SessionLoop, NothingPostsToTheLoopOnceItHasReturned) {
  SessionHarness harness;
  harness.session->end("gone");
  harness.run();
  ASSERT_EQ(harness.outcome, SessionOutcome::Lost);
  // run() left the io_context stopped, and poll() on a stopped context returns 0 whatever is
  // posted. Without the restart the check below would prove nothing.
  harness.io.restart();
  harness.outboundTx.send(Bytes{0x01});
  harness.outboundTx.wake();
  // poll() returns the number of handlers it ran, so 0 means that neither the send nor the wake
  // reached a loop that is gone.
  EXPECT_EQ(harness.io.poll(), 0u);
}

}  // namespace
}  // namespace tolvane::protocol
