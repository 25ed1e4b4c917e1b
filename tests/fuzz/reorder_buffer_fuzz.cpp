// The reorder buffer (src/protocol) driven by a byte string read as a
// sender's frames arriving late, early or twice, and the clock moving. It
// must stay within its bounds, hand each frame on at most once and each
// tag's frames in increasing order, keep nothing past its due time, and
// account for every frame: handed on, dropped as a duplicate, or held.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "fuzz_check.h"
#include "protocol/reorder_buffer.h"

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kTags = 4;

// A frame's bytes carry its tag, sequence and arrival number.
Bytes frameOf(std::uint16_t tag, std::uint16_t sequence, std::uint32_t arrival, std::size_t size) {
  Bytes frame(8 + size, 0);
  frame[0] = static_cast<std::uint8_t>(tag);
  frame[1] = static_cast<std::uint8_t>(sequence >> 8);
  frame[2] = static_cast<std::uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) frame[3 + i] = static_cast<std::uint8_t>(arrival >> (8 * i));
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr protocol::ReorderLimits kLimits{.maxFrames = 16, .maxBytes = 4096};
  protocol::ReorderBuffer buffer(kLimits);
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  std::uint16_t sent[kTags] = {};                // the sender's next sequence per tag
  std::optional<std::uint16_t> last[kTags];      // the last sequence handed on per tag
  std::set<std::uint32_t> handedOn;
  std::uint32_t arrivals = 0;
  std::vector<Bytes> released;

  const auto check = [&] {
    for (const Bytes& frame : released) {
      const std::size_t tag = frame[0];
      const auto sequence = static_cast<std::uint16_t>(frame[1] << 8 | frame[2]);
      std::uint32_t arrival = 0;
      for (int i = 0; i < 4; ++i) arrival |= std::uint32_t{frame[3 + i]} << (8 * i);
      FUZZ_CHECK(handedOn.insert(arrival).second);
      // Ahead of the last one; a frame is held only while less than half
      // the space ahead of the next expected, so at most half the space.
      if (last[tag]) {
        const auto ahead = static_cast<std::uint16_t>(sequence - *last[tag]);
        FUZZ_CHECK(ahead != 0 && ahead <= 0x8000);
      }
      last[tag] = sequence;
    }
    released.clear();
    FUZZ_CHECK(buffer.heldFrames() <= kLimits.maxFrames);
    FUZZ_CHECK(buffer.heldBytes() <= kLimits.maxBytes);
    const auto& counts = buffer.counters();
    FUZZ_CHECK(handedOn.size() + counts.duplicatesDropped + buffer.heldFrames() == arrivals);
  };

  for (std::size_t at = 0; at + 1 < size; at += 2) {
    const std::uint8_t op = data[at];
    const std::uint8_t arg = data[at + 1];
    if (op < 0xC0) {
      // An arrival: the tag, how far from the sender's next sequence
      // (late copies and early ones), and a size.
      const std::uint16_t tag = op % kTags;
      const int offset = (op >> 2) % 24 - 8;
      const auto sequence = static_cast<std::uint16_t>(sent[tag] + offset);
      if (offset >= 0) sent[tag] = static_cast<std::uint16_t>(sent[tag] + 1);
      buffer.accept({tag, sequence}, frameOf(tag, sequence, arrivals++, arg * 4u), now,
                    std::chrono::milliseconds(1 + arg % 64), released);
    } else if (op < 0xF0) {
      now += std::chrono::milliseconds(arg);
      buffer.releaseDue(now, released);
      if (const auto due = buffer.nextDue()) FUZZ_CHECK(*due > now);
    } else {
      // The sender jumps ahead, as after a burst lost on the path.
      sent[op % kTags] = static_cast<std::uint16_t>(sent[op % kTags] + arg);
    }
    check();
  }
  buffer.releaseAll(released);
  check();
  FUZZ_CHECK(buffer.heldFrames() == 0 && buffer.heldBytes() == 0);
  return 0;
}
