#include "relay/send_queue.h"

#include <iterator>
#include <utility>

namespace tolvane::relay {

std::size_t SendQueue::push(std::uint64_t sender, std::vector<Bytes> datagrams, TimePoint now) {
  Waiting frame{std::move(datagrams), 0, now};
  for (const Bytes& datagram : frame.datagrams) frame.bytes += datagram.size();
  auto found = bySender_.find(sender);
  if (found == bySender_.end()) {
    // A sender new to the queue takes its turn after those already waiting.
    found = bySender_.emplace(sender, turns_.insert(turns_.end(), Sender{sender, {}, 0})).first;
  }
  const Turns::iterator own = found->second;
  own->bytes += frame.bytes;
  bytes_ += frame.bytes;
  own->frames.push_back(std::move(frame));
  ++frames_;

  std::size_t dropped = 0;
  while (bytes_ > limits_.maxBytes && frames_ > 1) {
    // The sender holding the most bytes loses its oldest frame; the one just
    // added stays even when its sender is that one.
    Turns::iterator heaviest = turns_.end();
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      if (it == own && it->frames.size() == 1) continue;
      if (heaviest == turns_.end() || it->bytes > heaviest->bytes) heaviest = it;
    }
    removeOldest(heaviest);
    ++dropped_;
    ++dropped;
  }
  return dropped;
}

std::size_t SendQueue::dropStale(TimePoint now) {
  std::size_t dropped = 0;
  for (auto it = turns_.begin(); it != turns_.end();) {
    const auto next = std::next(it);
    // Each sender's frames are oldest first: the stale ones are at its
    // front. The sender goes with its last frame.
    bool senderLeft = true;
    while (senderLeft && now - it->frames.front().since > limits_.maxWait) {
      senderLeft = it->frames.size() > 1;
      removeOldest(it);
      ++dropped;
    }
    it = next;
  }
  dropped_ += dropped;
  return dropped;
}

void SendQueue::pop() {
  const Turns::iterator current = turns_.begin();
  const bool more = current->frames.size() > 1;
  removeOldest(current);
  if (more) turns_.splice(turns_.end(), turns_, current);
}

void SendQueue::removeOldest(Turns::iterator sender) {
  const std::size_t frameBytes = sender->frames.front().bytes;
  sender->bytes -= frameBytes;
  bytes_ -= frameBytes;
  --frames_;
  sender->frames.pop_front();
  if (sender->frames.empty()) {
    bySender_.erase(sender->id);
    turns_.erase(sender);
  }
}

void SendQueue::clear() {
  turns_.clear();
  bySender_.clear();
  frames_ = 0;
  bytes_ = 0;
}

}  // namespace tolvane::relay
