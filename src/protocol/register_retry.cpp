/*
 * Computes a capped exponential backoff from the caller's repeat count.
 */
#include "protocol/register_retry.h"

#include <algorithm>

namespace tolvane::protocol {

std::chrono::steady_clock::duration registerRetryDelay(std::size_t retriesSent,
                                                       std::chrono::steady_clock::duration unit) {
  constexpr std::size_t kLongestStep = 3;  // 2^3 = 8 units
  // Clamping first keeps the shift in range: 10 repeats still give 8 units.
  return unit * (1 << static_cast<int>(std::min(retriesSent, kLongestStep)));
}

}  // namespace tolvane::protocol
