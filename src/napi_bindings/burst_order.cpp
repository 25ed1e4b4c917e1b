/*
 * Merges two sequences that are each already in order, in one pass, by comparing link-wide frame
 * counts.
 */
#include "napi_bindings/burst_order.h"

namespace tolvane::napi {

std::vector<BurstItem> orderBurst(std::span<const std::uint64_t> eventFramesBefore, std::size_t frameCount,
                                  std::uint64_t framesTaken) {
  std::vector<BurstItem> order;
  order.reserve(eventFramesBefore.size() + frameCount);
  std::size_t frame = 0;
  for (std::size_t event = 0; event < eventFramesBefore.size(); ++event) {
    // With `framesTaken` 10 and an event at 12, frames 0 and 1 (link-wide 10 and 11) go before it;
    // frame 2 waits.
    while (frame < frameCount && framesTaken + frame < eventFramesBefore[event]) {
      order.push_back({BurstItem::Kind::Frame, frame++});
    }
    order.push_back({BurstItem::Kind::Event, event});
  }
  while (frame < frameCount) order.push_back({BurstItem::Kind::Frame, frame++});
  return order;
}

}  // namespace tolvane::napi
