#include "relay/log_throttle.h"

#include <fmt/format.h>

namespace tolvane::relay {

std::optional<std::uint64_t> LogThrottle::admit(TimePoint now) {
  // A clock that went back (only an injected one can) lets the line through.
  if (lastAdmitted_ && now >= *lastAdmitted_ && now - *lastAdmitted_ < interval_) {
    ++suppressed_;
    return std::nullopt;
  }
  lastAdmitted_ = now;
  const std::uint64_t held = suppressed_;
  suppressed_ = 0;
  return held;
}

std::string suppressedNote(std::uint64_t suppressed) {
  if (suppressed == 0) return {};
  return fmt::format(" ({} earlier {} of this session suppressed)", suppressed, suppressed == 1 ? "line" : "lines");
}

}  // namespace tolvane::relay
