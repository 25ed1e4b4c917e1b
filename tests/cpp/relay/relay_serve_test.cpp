// The relay driven through start(): sessions come from an endpoint, and the
// periodic sweep closes silent ones.
#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>

#include "relay/relay_fixture.h"

namespace tolvane::relay::testing {
namespace {

using namespace std::chrono_literals;

// Runs the relay's own accept loop and periodic sweep against an endpoint that the test feeds by
// hand. offer() queues a session and cancels the timer on which accept() sleeps, so a waiting
// accept() wakes and hands over the oldest queued session. Only cancellation of the coroutine
// makes it return null. Everything runs on the test's io_context, so the queue has no lock.
class FakeEndpoint : public transport::ServerEndpoint {
 public:
  explicit FakeEndpoint(asio::io_context& context) : wakeup_(context) {}

  void offer(std::shared_ptr<transport::ServerSession> session) {
    ready_.push_back(std::move(session));
    wakeup_.cancel();
  }

  asio::ip::udp::endpoint localEndpoint() const override { return {asio::ip::make_address("127.0.0.1"), 4433}; }
  std::optional<std::string> replaceCredentials(const transport::ServerCredentials&) override { return std::nullopt; }
  const transport::ServerCounters& counters() const override { return counters_; }

  asio::awaitable<std::shared_ptr<transport::ServerSession>> accept() override {
    for (;;) {
      if (!ready_.empty()) {
        auto session = std::move(ready_.front());
        ready_.pop_front();
        co_return session;
      }
      // Sets an expiry that is never reached, so only a cancel ends the wait.
      wakeup_.expires_at(asio::steady_timer::time_point::max());
      std::error_code ec;
      co_await wakeup_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A wake by offer() and a cancelled coroutine both end the wait with an error, so ec cannot
      // tell them apart; the coroutine's own cancellation state decides.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return nullptr;
      }
    }
  }

 private:
  asio::steady_timer wakeup_;
  transport::ServerCounters counters_;
  std::deque<std::shared_ptr<transport::ServerSession>> ready_;
};

TEST_F(RelayTest, StartAdmitsOfferedSessionsSweepsSilentOnesAndStopEndsAccepting) {
  start({.sessionTimeout = 45s, .sweepInterval = 1ms});
  auto endpoint = std::make_shared<FakeEndpoint>(context_);
  relay_->start(endpoint);
  auto a = std::make_shared<FakeSession>(context_);
  auto b = std::make_shared<FakeSession>(context_);
  endpoint->offer(a);
  endpoint->offer(b);
  pump();
  EXPECT_EQ(relay_->sessionCount(), 2u);
  send(*b, registerDatagram(kMacB));
  EXPECT_EQ(b->sent.size(), 1u);

  now_ += 46s;
  // Waits for the sweep's timer, bounded; the outcome is what is checked.
  for (int i = 0; i < 1000 && !a->closed(); ++i) context_.run_one_for(10ms);
  EXPECT_EQ(a->closeCode(), kCloseSilent);
  EXPECT_EQ(b->closeCode(), kCloseSilent);

  relay_->stop();
  pump();
  // The accept loop has ended and let go of the endpoint.
  EXPECT_EQ(endpoint.use_count(), 1);
}

}  // namespace
}  // namespace tolvane::relay::testing
