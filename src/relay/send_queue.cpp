/*
 * Keeps a running byte total in step with the queue, so checking the bound never walks the frames.
 * Removals forced by a bound go through dropFront, which counts them; pop and clear leave the drop
 * count alone.
 */
#include "relay/send_queue.h"

#include <utility>

namespace tolvane::relay {

std::size_t SendQueue::push(std::vector<Bytes> datagrams, TimePoint now) {
  Waiting frame{std::move(datagrams), 0, now};
  for (const Bytes& datagram : frame.datagrams) frame.bytes += datagram.size();
  bytes_ += frame.bytes;
  frames_.push_back(std::move(frame));
  std::size_t dropped = 0;
  // With a bound of 100 bytes, pushing 60 onto waiting frames of 30 and 40 makes 130; the 30 goes
  // and exactly 100 may stay.
  while (bytes_ > limits_.maxBytes && frames_.size() > 1) {
    dropFront();
    ++dropped;
  }
  return dropped;
}

std::size_t SendQueue::dropStale(TimePoint now) {
  std::size_t dropped = 0;
  while (!frames_.empty() && now - frames_.front().since > limits_.maxWait) {
    dropFront();
    ++dropped;
  }
  return dropped;
}

void SendQueue::pop() {
  bytes_ -= frames_.front().bytes;
  frames_.pop_front();
}

void SendQueue::dropFront() {
  pop();
  ++dropped_;
}

void SendQueue::clear() {
  frames_.clear();
  bytes_ = 0;
}

}  // namespace tolvane::relay
