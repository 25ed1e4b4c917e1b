#include "transport/quic/quic_clock.h"

#include <asio/steady_timer.hpp>
#include <cstdint>

namespace tolvane::transport::quic {
namespace {

class SteadyAlarm final : public QuicClock::Alarm {
 public:
  explicit SteadyAlarm(asio::any_io_executor executor) : timer_(std::move(executor)) {}

  void set(std::chrono::nanoseconds deadline, std::function<void()> fire) override {
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
    // A replaced or cancelled wait completes with an error; one that had
    // already completed and waits in the queue finds the generation moved on.
    timer_.async_wait([weak = std::weak_ptr<std::uint64_t>(generation_), expected = ++*generation_,
                       fire = std::move(fire)](const std::error_code& ec) {
      if (auto g = weak.lock(); !ec && g && *g == expected) fire();
    });
  }

  void cancel() override {
    ++*generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

class SteadyClock final : public QuicClock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  std::unique_ptr<Alarm> makeAlarm(asio::any_io_executor executor) override {
    return std::make_unique<SteadyAlarm>(std::move(executor));
  }
};

}  // namespace

std::shared_ptr<QuicClock> QuicClock::steady() {
  // Never destroyed: first asked for on a worker thread, its destructor would
  // run at exit before the exit handler that stops the workers still using it.
  static const auto* clock = new std::shared_ptr<QuicClock>(std::make_shared<SteadyClock>());
  return *clock;
}

}  // namespace tolvane::transport::quic
