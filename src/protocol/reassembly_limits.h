#pragma once
// How much a session's incomplete chunked frames may hold. Both ends share
// the shape; each reassembler picks its own values and what it drops first.
#include <cstddef>

namespace tolvane::protocol {

struct ReassemblyLimits {
  std::size_t maxPendingFrames = 0;
  std::size_t maxPendingBytes = 0;
};

}  // namespace tolvane::protocol
