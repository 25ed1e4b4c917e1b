#pragma once
// How many stateless resets a server may send: a token bucket refilled at a
// fixed rate, so packets from anyone (or forged in anyone's name) cannot make
// it a source of unbounded traffic. The caller passes the time, so the bucket
// can be driven by a test clock.
#include <chrono>
#include <cstdint>

namespace tolvane::transport::quic {

class StatelessResetLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `perSecond` resets a second on average and `burst` at once.
  StatelessResetLimit(std::uint32_t perSecond, std::uint32_t burst);

  // True, and one reset counted, when one may go out at `now`.
  bool take(Clock::time_point now);

 private:
  void refill(Clock::time_point now);

  const std::chrono::nanoseconds interval_;  // for one token
  const std::uint32_t burst_;
  std::uint32_t tokens_;
  Clock::time_point refilledAt_{};
  bool started_ = false;
};

}  // namespace tolvane::transport::quic
