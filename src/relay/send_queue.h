#pragma once
// The frames waiting for one receiver's link, while its transport has no
// room: whole frames (one datagram, or all the chunks of one), oldest first.
//
// Bounded by bytes and by how long a frame has waited, not by a count of
// datagrams: a burst of large frames and a trickle of small ones meet the
// same bound, and a frame that has waited past the time bound is worth less
// than its successors. Beyond either bound the oldest whole frame goes
// first, so a receiver never gets chunks of a frame it cannot rebuild, and
// a TCP sender behind it learns of the congestion a queue's length sooner
// than from a drop at the tail. Every dropped frame is counted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/bytes.h"

namespace tolvane::relay {

struct SendQueueLimits {
  // Payload bytes waiting; at least the largest frame (229,500 bytes) fits.
  std::size_t maxBytes = 2 * 1024 * 1024;
  // Longer than a lossy path's round trip, short enough that frames held
  // this long are still worth delivering.
  std::chrono::milliseconds maxWait{100};
};

class SendQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit SendQueue(SendQueueLimits limits = {}) : limits_(limits) {}

  // Appends one frame's datagrams, then drops the oldest whole frames while
  // the bytes exceed the bound (never the frame just added). Returns how
  // many frames were dropped.
  std::size_t push(std::vector<Bytes> datagrams, TimePoint now);
  // Drops the frames at the front that have waited longer than the bound;
  // returns how many.
  std::size_t dropStale(TimePoint now);

  bool empty() const { return frames_.empty(); }
  std::size_t frames() const { return frames_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t dropped() const { return dropped_; }

  // The oldest frame's datagrams, in order; precondition: not empty.
  const std::vector<Bytes>& front() const { return frames_.front().datagrams; }
  void pop();
  void clear();

 private:
  struct Waiting {
    std::vector<Bytes> datagrams;
    std::size_t bytes = 0;
    TimePoint since;
  };
  void dropFront();

  SendQueueLimits limits_;
  std::deque<Waiting> frames_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace tolvane::relay
