#pragma once
// Runs one SessionLoop over a FakeSession together with a test driver.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "support/fake_session.h"
#include "protocol/session_loop.h"
#include "protocol/session_status.h"

namespace tolvane::testing {

// Keeps what the loop reports; the shutdown flag may be raised from any thread.
struct RecordingStatus final : protocol::SessionStatus {
  void markRegistered() override { registered = true; }
  void storeAssignedIp(const Ipv4Address& address) override { assignedIp = address; }
  bool shutdownRequested() const override { return shutdown.load(); }
  void incompleteFramesDropped(std::size_t count) override { incompleteDropped += count; }
  void orderAgreed(bool agreed) override { inOrder = agreed; }
  void inOrderDelivery(const protocol::ReorderCounters& added, std::size_t heldNow) override {
    order.pastGapAfterHold += added.pastGapAfterHold;
    order.pastGapForBound += added.pastGapForBound;
    order.duplicatesDropped += added.duplicatesDropped;
    held = heldNow;
  }
  void outgoingQueues(const protocol::OutgoingQueueGauges& gauges) override {
    queues = gauges;
    ++queueReports;
    drops.trimmed += gauges.newDrops.trimmed;
    drops.stale += gauges.newDrops.stale;
    drops.overflow += gauges.newDrops.overflow;
  }

  bool registered = false;
  std::size_t incompleteDropped = 0;
  bool inOrder = false;
  protocol::ReorderCounters order;
  std::size_t held = 0;
  std::optional<Ipv4Address> assignedIp;
  std::atomic<bool> shutdown{false};
  std::optional<protocol::OutgoingQueueGauges> queues;  // the last report
  std::size_t queueReports = 0;
  protocol::FairQueueDrops drops;  // summed over the reports
};

struct SessionHarness {
  using Driver = std::function<asio::awaitable<void>(SessionHarness&)>;

  SessionHarness() {
    auto [outTx, outRx] = makeChannel<Bytes>();
    outboundTx = std::move(outTx);
    outboundRx = std::move(outRx);
    auto [inTx, inRx] = makeChannel<Bytes>();
    inboundTx = std::move(inTx);
    inboundRx = std::move(inRx);
    session = std::make_shared<FakeSession>(io.get_executor());
  }

  // Runs the loop and `driver` until the loop returns; 10 s guard against hangs.
  void run(Driver driver = {}, std::chrono::steady_clock::duration heartbeat = std::chrono::hours(1)) {
    protocol::SessionLoop loop(io.get_executor(), session, {status, outboundRx, inboundTx}, heartbeat,
                               registerRetry, clock);
    asio::co_spawn(io, loop.run(), [this](std::exception_ptr failure, protocol::SessionOutcome result) {
      if (failure) std::rethrow_exception(failure);
      outcome = result;
      io.stop();
    });
    if (driver) asio::co_spawn(io, driver(*this), asio::detached);
    io.run_for(std::chrono::seconds(10));
  }

  std::vector<Bytes> inboundFrames() {
    std::vector<Bytes> out;
    inboundRx.drainInto(out);
    return out;
  }

  // Starts the next session on the same worker state: the old session
  // stays readable for assertions.
  std::shared_ptr<FakeSession> nextSession() {
    auto previous = std::exchange(session, std::make_shared<FakeSession>(io.get_executor()));
    outcome.reset();
    io.restart();
    return previous;
  }

  // Simulated time for the loop's schedules; simulate() switches it on.
  void simulate() {
    clock = [this] { return now; };
  }
  // Moves simulated time on and lets the loop act on it: completes once
  // the loop has nothing left to do and waits again.
  asio::awaitable<void> advance(std::chrono::steady_clock::duration by) {
    now += by;
    const std::size_t waits = session->receiveWaits;
    outboundTx.wake();
    co_await session->waitUntil([this, waits] { return session->receiveWaits > waits; });
  }
  // Completes once the loop is idle for the first time.
  asio::awaitable<void> settle() {
    co_await session->waitUntil([this] { return session->receiveWaits > 0; });
  }

  void requestShutdown() {
    status.shutdown = true;
    outboundTx.wake();
  }

  asio::io_context io{1};
  RecordingStatus status;
  Sender<Bytes> outboundTx;
  Receiver<Bytes> outboundRx;
  Sender<Bytes> inboundTx;
  Receiver<Bytes> inboundRx;
  std::shared_ptr<FakeSession> session;
  std::optional<protocol::SessionOutcome> outcome;
  std::optional<protocol::RegisterRetry> registerRetry;  // none: the loop never repeats Register
  protocol::SessionLoop::Clock clock;                     // empty: the steady clock
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

}  // namespace tolvane::testing
