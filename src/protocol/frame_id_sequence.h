#pragma once
// Frame ids of chunked frames are 16 bits and wrap: a sender hands them out
// in order, so after 65,536 chunked frames an id comes back. Read against the
// newest id seen, every id becomes a position in one unbounded sequence, and
// an incomplete frame left behind a lap ago is told apart from the frame
// that now reuses its id instead of being completed with its chunks.
#include <cstdint>

namespace tolvane::protocol {

class FrameIdSequence {
 public:
  // The position of `id`: the one nearest the newest position seen (up to
  // 32,767 behind or 32,768 ahead of it).
  std::uint64_t place(std::uint16_t id) {
    if (!started_) {
      started_ = true;
      newest_ = kOrigin + id;
      return newest_;
    }
    const auto delta =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(id - static_cast<std::uint16_t>(newest_)));
    const std::uint64_t position = newest_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
    if (delta > 0) newest_ = position;
    return position;
  }

 private:
  // Far enough from zero that positions behind the first never underflow.
  static constexpr std::uint64_t kOrigin = std::uint64_t{1} << 32;
  std::uint64_t newest_ = 0;
  bool started_ = false;
};

}  // namespace tolvane::protocol
