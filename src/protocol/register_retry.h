#pragma once
// When a session repeats its Register. The relay drops the frames of a
// session it has not heard register, so a Register lost on the path would
// leave the client deaf for the whole session; until the relay answers
// anything, the client asks again, less and less often.
#include <chrono>
#include <cstddef>

#include "common/bytes.h"

namespace tolvane::protocol {

inline constexpr std::chrono::milliseconds kRegisterRetryUnit{1'000};

struct RegisterRetry {
  Bytes datagram;  // the Register the session began with, sent again unchanged
  // Length of one step of the schedule; tests shrink it.
  std::chrono::steady_clock::duration unit = kRegisterRetryUnit;
};

// The wait before the next Register once `retriesSent` repeats have gone
// out, counted from the session's start or from the previous repeat:
// 1, 2, 4, then 8 units for as long as the relay stays silent.
std::chrono::steady_clock::duration registerRetryDelay(std::size_t retriesSent,
                                                       std::chrono::steady_clock::duration unit);

}  // namespace tolvane::protocol
