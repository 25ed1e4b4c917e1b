// The stateless reset limit (src/transport/quic/stateless_reset_limit.h)
// under any rate, burst and clock, steps back included. Never more resets
// than the burst plus one per interval from the first take to the latest
// time seen; and once the clock has moved an interval past the
// latest time seen, a reset may go out again.
#include <algorithm>
#include <optional>

#include "fuzz_check.h"
#include "transport/quic/stateless_reset_limit.h"

using namespace tolvane::transport::quic;
using Clock = StatelessResetLimit::Clock;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t perSecond = 1 + ((std::uint32_t{data[0]} << 8 | data[1]) % 20000);
  const std::uint32_t burst = 1 + data[2] % 300;
  StatelessResetLimit limit(perSecond, burst);
  const auto interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / perSecond;

  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::optional<Clock::time_point> start;  // of the first take
  Clock::time_point latest = now;
  std::uint64_t granted = 0;
  for (std::size_t i = 3; i < size; ++i) {
    const std::uint8_t b = data[i];
    // Low bits: how far the clock moves (in parts of an interval, or whole
    // seconds); the top bit: backwards.
    const auto step = (b & 0x40) ? std::chrono::nanoseconds(std::chrono::seconds(b & 0x0f))
                                 : interval * (b & 0x3f) / 8;
    now = (b & 0x80) ? now - step : now + step;
    if (!start) latest = *(start = now);
    const bool wasDue = now >= latest + interval;
    const bool took = limit.take(now);
    if (took) ++granted;
    if (wasDue) FUZZ_CHECK(took);
    latest = std::max(latest, now);
    const auto earned = static_cast<std::uint64_t>((latest - *start) / interval);
    FUZZ_CHECK(granted <= burst + earned);
  }
  return 0;
}
