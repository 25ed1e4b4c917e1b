#pragma once
// Runs one SessionLoop over a FakeSession together with a test driver.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "protocol/fake_session.h"
#include "protocol/session_loop.h"

namespace tolvane::testing {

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
    protocol::SessionLoop loop(io.get_executor(), session, {*shared, outboundRx, inboundTx}, heartbeat);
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

  void requestShutdown() {
    shared->shutdownRequested.exchange(true);
    outboundTx.wake();
  }

  asio::io_context io{1};
  std::shared_ptr<ClientShared> shared = std::make_shared<ClientShared>();
  OutboundSender outboundTx;
  OutboundReceiver outboundRx;
  InboundSender inboundTx;
  InboundReceiver inboundRx;
  std::shared_ptr<FakeSession> session;
  std::optional<protocol::SessionOutcome> outcome;
};

}  // namespace tolvane::testing
