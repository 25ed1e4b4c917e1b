#pragma once
// Runs an io_context, polling for a short while after each burst of work
// before it blocks. A reply that arrives within that window is handled
// without waking a sleeping thread, which on Linux costs tens of
// microseconds per hop; an idle context still sleeps.
#include <asio/io_context.hpp>
#include <chrono>

#include "common/spin_advisor.h"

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

// As above, but polls only while the advisor finds that work keeps coming
// within the window; otherwise it blocks at once.
inline void runWithAdaptiveSpin(asio::io_context& context, std::chrono::nanoseconds window) {
  using Clock = std::chrono::steady_clock;
  SpinAdvisor advisor(window);
  for (;;) {
    if (context.poll() > 0) continue;
    if (context.stopped()) return;  // out of work
    const auto idleSince = Clock::now();
    bool found = false;
    if (const auto spin = advisor.spinFor(); spin.count() > 0) {
      const auto until = idleSince + spin;
      while (!found && Clock::now() < until) {
        found = context.poll() > 0;
        if (context.stopped()) return;
      }
    }
    if (!found && context.run_one() == 0) return;
    advisor.workArrivedAfter(Clock::now() - idleSince);
  }
}

}  // namespace tolvane
