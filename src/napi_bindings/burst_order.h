#pragma once
// The order in which one burst reaches JavaScript: received frames and the
// worker's news, each piece of news after exactly the frames that were
// queued before it. Kept free of Node-API so it can be tested on its own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvane::napi {

struct BurstItem {
  enum class Kind : std::uint8_t { Frame, Event };
  Kind kind;
  std::size_t index;  // into the burst's frames or events
};

// `eventFramesBefore[i]`: frames queued (counted since the link began)
// before event i; `framesTaken`: frames taken in earlier bursts;
// `frameCount`: frames taken in this one.
std::vector<BurstItem> orderBurst(std::span<const std::uint64_t> eventFramesBefore, std::size_t frameCount,
                                  std::uint64_t framesTaken);

}  // namespace tolvane::napi
