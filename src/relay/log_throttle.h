#pragma once
// Keeps what one session can make the relay log small: a session that
// repeats something logged at info level (a Register with a new MAC each
// time, say) gets one line per interval, and the next line that passes
// says how many were held back. A flood then costs a line a second, not a
// disk.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::relay {

class LogThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
      : interval_(interval) {}

  // A line due at `now`: nullopt when it is to be suppressed, else how many
  // were suppressed since the last one let through.
  std::optional<std::uint64_t> admit(TimePoint now);
  // Suppressed since the last line let through; for a final line.
  std::uint64_t suppressed() const { return suppressed_; }

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<TimePoint> lastAdmitted_;
  std::uint64_t suppressed_ = 0;
};

// "" for none, else " (N earlier lines of this session suppressed)".
std::string suppressedNote(std::uint64_t suppressed);

}  // namespace tolvane::relay
