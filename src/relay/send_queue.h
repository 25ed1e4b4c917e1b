#pragma once
// The frames waiting for one receiver's link, while its transport has no
// room: whole frames (one datagram, or all the chunks of one), held per
// sender and passed on one frame per sender in turn.
//
// Held per sender so that one sender's flood cannot crowd out another's
// frames: in one line shared by all, a flooder keeps the line at its time
// bound, so every other sender's frames wait the whole bound and a share of
// them goes with the flood's. In turn, a sender that sends less than its
// share of the link gets through at once, however much another sends.
//
// Bounded by bytes and by how long a frame has waited, not by a count of
// datagrams: a burst of large frames and a trickle of small ones meet the
// same bound, and a frame that has waited past the time bound is worth less
// than its successors. Beyond the byte bound the oldest frame of the sender
// with the most bytes waiting goes; beyond the time bound, each sender's
// frames that waited too long. Whole frames always, so a receiver never gets
// chunks of a frame it cannot rebuild, and oldest first, so a TCP sender
// behind it learns of the congestion a queue's length sooner than from a
// drop at the tail. Every dropped frame is counted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>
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

  // Appends one frame's datagrams behind those `sender` has waiting, then
  // drops frames while the bytes exceed the bound (never the frame just
  // added). Returns how many frames were dropped.
  std::size_t push(std::uint64_t sender, std::vector<Bytes> datagrams, TimePoint now);
  // Drops the frames that have waited longer than the bound; returns how many.
  std::size_t dropStale(TimePoint now);

  bool empty() const { return frames_ == 0; }
  std::size_t frames() const { return frames_; }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t dropped() const { return dropped_; }

  // The next frame's datagrams, in order: the oldest of the sender whose
  // turn it is. Precondition: not empty.
  const std::vector<Bytes>& front() const { return turns_.front().frames.front().datagrams; }
  // Removes front(); its sender's next frame waits for the others' turns.
  void pop();
  void clear();

 private:
  struct Waiting {
    std::vector<Bytes> datagrams;
    std::size_t bytes = 0;
    TimePoint since;
  };
  struct Sender {
    std::uint64_t id = 0;
    std::deque<Waiting> frames;  // oldest first
    std::size_t bytes = 0;
  };
  using Turns = std::list<Sender>;

  // Removes the oldest frame of `sender`, and the sender once it has none.
  void removeOldest(Turns::iterator sender);

  SendQueueLimits limits_;
  Turns turns_;  // senders with frames waiting, the one whose turn it is first
  std::unordered_map<std::uint64_t, Turns::iterator> bySender_;
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace tolvane::relay
