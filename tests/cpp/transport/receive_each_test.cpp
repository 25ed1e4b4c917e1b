// receiveEach() over a session driven by the test: every datagram reaches
// the taker once and in order, whether the transport offers an arrival hook
// or not, and abandoning it leaves nothing behind.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "support/fake_session.h"
#include "transport/webtransport.h"

namespace tolvane::transport {
namespace {

using testing::FakeSession;

Bytes numbered(int i) { return Bytes{static_cast<std::uint8_t>(i)}; }

std::vector<Bytes> numberedUpTo(int count) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) out.push_back(numbered(i));
  return out;
}

struct ReceiveEachRun {
  explicit ReceiveEachRun(bool hook, std::size_t batch = 64) : session(io.get_executor()), batch(batch) {
    session.offersArrivalHook = hook;
  }

  // Starts receiveEach(); `driver` then feeds the session. Bounded by the
  // work itself: the io_context runs out of handlers once both are done.
  void run(std::function<asio::awaitable<void>(ReceiveEachRun&)> driver) {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          outcome = co_await receiveEach(session, [this](Bytes&& datagram) { taken.push_back(std::move(datagram)); },
                                         batch);
          finished = true;
        },
        asio::bind_cancellation_slot(abandon.slot(), asio::detached));
    asio::co_spawn(io, driver(*this), asio::detached);
    io.run_for(std::chrono::seconds(10));
  }

  asio::io_context io{1};
  FakeSession session;
  std::size_t batch;
  asio::cancellation_signal abandon;
  std::vector<Bytes> taken;
  std::optional<SessionEnded> outcome;
  bool finished = false;
};

class ReceiveEach : public ::testing::TestWithParam<bool> {};

TEST_P(ReceiveEach, TakesEveryDatagramInOrderThenTheEnd) {
  ReceiveEachRun run(GetParam());
  constexpr int kBefore = 3, kTotal = 10;
  for (int i = 0; i < kBefore; ++i) run.session.deliver(numbered(i));
  run.run([](ReceiveEachRun& r) -> asio::awaitable<void> {
    co_await r.session.waitUntil([&] { return r.session.pendingIncoming() == 0; });
    for (int i = kBefore; i < kTotal; ++i) {
      r.session.deliver(numbered(i));
      co_await asio::post(r.io, asio::use_awaitable);
    }
    r.session.deliver(numbered(kTotal));  // queued before the end: still taken
    r.session.end("closed by peer");
  });
  ASSERT_TRUE(run.finished);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(run.outcome->description, "closed by peer");
  EXPECT_EQ(run.taken, numberedUpTo(kTotal + 1));
  EXPECT_FALSE(run.session.hookInstalled());
}

TEST_P(ReceiveEach, AbandonedItCompletesEmptyAndLeavesLaterDatagramsQueued) {
  ReceiveEachRun run(GetParam());
  run.run([](ReceiveEachRun& r) -> asio::awaitable<void> {
    r.session.deliver(numbered(0));
    co_await r.session.waitUntil([&] { return r.taken.size() == 1; });
    r.abandon.emit(asio::cancellation_type::terminal);
    while (!r.finished) co_await asio::post(r.io, asio::use_awaitable);
    r.session.deliver(numbered(1));
  });
  ASSERT_TRUE(run.finished);
  EXPECT_FALSE(run.outcome.has_value());
  EXPECT_EQ(run.taken, numberedUpTo(1));
  EXPECT_FALSE(run.session.hookInstalled());
  EXPECT_EQ(run.session.pendingIncoming(), 1u) << "a datagram after the end was lost";
}

INSTANTIATE_TEST_SUITE_P(Transports, ReceiveEach, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "with_hook" : "without_hook"; });

TEST(ReceiveEachHook, ArrivalsThroughTheHookNeverWakeTheWait) {
  ReceiveEachRun run(true);
  constexpr int kDatagrams = 50;
  std::size_t waitsWhenIdle = 0;
  run.run([&](ReceiveEachRun& r) -> asio::awaitable<void> {
    co_await r.session.waitUntil([&] { return r.session.receiveWaits > 0; });
    waitsWhenIdle = r.session.receiveWaits;
    for (int i = 0; i < kDatagrams; ++i) r.session.deliver(numbered(i));
    r.session.end("gone");
  });
  EXPECT_EQ(run.taken, numberedUpTo(kDatagrams));
  EXPECT_EQ(run.session.receiveWaits, waitsWhenIdle) << "the wait woke for datagrams the hook had taken";
}

TEST(ReceiveEachBatch, AQueueFullOfDatagramsLetsOtherWorkIn) {
  ReceiveEachRun run(false, 4);
  constexpr int kDatagrams = 12;
  for (int i = 0; i < kDatagrams; ++i) run.session.deliver(numbered(i));
  std::optional<std::size_t> takenWhenOthersRan;
  run.run([&](ReceiveEachRun& r) -> asio::awaitable<void> {
    takenWhenOthersRan = r.taken.size();
    r.session.end("gone");
    co_return;
  });
  EXPECT_EQ(run.taken, numberedUpTo(kDatagrams));
  ASSERT_TRUE(takenWhenOthersRan.has_value());
  EXPECT_LE(*takenWhenOthersRan, 4u) << "the whole queue was taken before anything else could run";
}

}  // namespace
}  // namespace tolvane::transport
