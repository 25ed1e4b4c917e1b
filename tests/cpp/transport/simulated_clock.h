#pragma once
// A QuicClock that stands still until a test moves it. Alarms that come due
// are posted to their executors in deadline order, so the test's io_context
// runs them as the real timers would be run.
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>

#include "transport/quic/quic_clock.h"

namespace tolvane::transport::quic::testing {

class SimulatedClock final : public QuicClock, public std::enable_shared_from_this<SimulatedClock> {
 public:
  std::chrono::nanoseconds now() const override { return now_; }

  std::unique_ptr<Alarm> makeAlarm(asio::any_io_executor executor) override {
    return std::make_unique<SimulatedAlarm>(shared_from_this(), std::move(executor));
  }

  // Moves the time forward and posts every alarm that has come due.
  void advance(std::chrono::nanoseconds by) {
    now_ += by;
    while (!pending_.empty() && pending_.begin()->first.first <= now_) {
      auto node = pending_.extract(pending_.begin());
      asio::post(node.mapped().executor, std::move(node.mapped().fire));
    }
  }

  // Moves the time to the earliest pending deadline, if there is one no
  // later than `limit`, and posts what has come due; false otherwise.
  // Alarms set so far, by every alarm of this clock: each one a timer
  // re-armed, a system call with the real clock.
  std::size_t alarmsSet() const { return alarmsSet_; }

  bool advanceToNextAlarm(std::chrono::nanoseconds limit) {
    if (pending_.empty() || pending_.begin()->first.first > limit) return false;
    advance(std::max(pending_.begin()->first.first - now_, std::chrono::nanoseconds(0)));
    return true;
  }

 private:
  struct Pending {
    asio::any_io_executor executor;
    std::function<void()> fire;
  };
  // Keyed by deadline, then by alarm, so equal deadlines keep one entry each.
  using Key = std::pair<std::chrono::nanoseconds, const void*>;

  class SimulatedAlarm final : public Alarm {
   public:
    SimulatedAlarm(std::shared_ptr<SimulatedClock> clock, asio::any_io_executor executor)
        : clock_(std::move(clock)), executor_(std::move(executor)) {}
    ~SimulatedAlarm() override { cancel(); }

    void set(std::chrono::nanoseconds deadline, std::function<void()> fire) override {
      cancel();
      ++clock_->alarmsSet_;
      key_ = Key{deadline, this};
      // A deadline already passed fires at the next advance, never inline.
      // One posted before a cancel() finds the generation moved on.
      clock_->pending_.emplace(*key_, Pending{executor_, [weak = std::weak_ptr<std::uint64_t>(generation_),
                                                          expected = *generation_, fire = std::move(fire)] {
                                 if (auto g = weak.lock(); g && *g == expected) fire();
                               }});
    }
    void cancel() override {
      ++*generation_;
      if (key_) clock_->pending_.erase(*key_);
      key_.reset();
    }

   private:
    std::shared_ptr<SimulatedClock> clock_;
    asio::any_io_executor executor_;
    std::optional<Key> key_;
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
  };

  std::chrono::nanoseconds now_{std::chrono::hours(1)};  // never zero
  std::map<Key, Pending> pending_;
  std::size_t alarmsSet_ = 0;
};

// Runs what `io` has ready, then moves `clock` from deadline to deadline,
// running what comes due each time, until `done` holds (true), or no alarm
// is left within `limit` of simulated time (false).
inline bool runSimulatedUntil(asio::io_context& io, SimulatedClock& clock, const std::function<bool()>& done,
                              std::chrono::nanoseconds limit) {
  const auto drain = [&] {
    while (io.poll() > 0) {
    }
  };
  const auto end = clock.now() + limit;
  drain();
  while (!done()) {
    if (!clock.advanceToNextAlarm(end)) return false;
    drain();
  }
  return true;
}

}  // namespace tolvane::transport::quic::testing
