/*
 * Each take() first credits the tokens earned since the last refill, then spends one or refuses.
 */
#include "transport/quic/stateless_reset_limit.h"

#include <algorithm>

namespace tolvane::transport::quic {

// Zero arguments count as one, which avoids dividing by zero.
StatelessResetLimit::StatelessResetLimit(std::uint32_t perSecond, std::uint32_t burst)
    : interval_(std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max<std::uint32_t>(perSecond, 1)),
      burst_(std::max<std::uint32_t>(burst, 1)),
      tokens_(burst_) {}

void StatelessResetLimit::refill(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    refilledAt_ = now;
    return;
  }
  // A clock that steps back gives nothing and loses nothing.
  if (now <= refilledAt_) return;
  // Whole tokens only: at 10 per second, 250 ms earns 2 and leaves 50 ms.
  const auto earned = (now - refilledAt_) / interval_;
  if (earned <= 0) return;
  // Compared in 64 bits before narrowing, so a long idle time cannot overflow tokens_.
  if (static_cast<std::uint64_t>(earned) >= burst_ - tokens_) {
    tokens_ = burst_;
    refilledAt_ = now;
    return;
  }
  tokens_ += static_cast<std::uint32_t>(earned);
  // The remainder counts towards the next token.
  refilledAt_ += earned * interval_;
}

bool StatelessResetLimit::take(Clock::time_point now) {
  refill(now);
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

}  // namespace tolvane::transport::quic
