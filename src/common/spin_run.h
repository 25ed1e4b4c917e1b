#pragma once
// Runs an io_context, polling for a short while after each burst of work
// before it blocks. A reply that arrives within that window is handled
// without waking a sleeping thread, which on Linux costs tens of
// microseconds per hop; an idle context still sleeps.
#include <asio/io_context.hpp>
#include <chrono>

namespace tolvane {

inline void runWithBriefSpin(asio::io_context& context, std::chrono::nanoseconds spin) {
  using Clock = std::chrono::steady_clock;
  auto spinUntil = Clock::now() + spin;
  for (;;) {
    if (context.poll() > 0) {
      spinUntil = Clock::now() + spin;
      continue;
    }
    if (context.stopped()) return;  // out of work
    if (Clock::now() < spinUntil) continue;
    if (context.run_one() == 0) return;
    spinUntil = Clock::now() + spin;
  }
}

}  // namespace tolvane
