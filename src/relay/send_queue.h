#pragma once
// The frames waiting for one receiver's link while its transport has no
// room: a fair queue (see protocol/fair_queue.h) whose flows are the
// senders' flows, each frame's flow keyed by its sender and its own 5-tuple
// (or source MAC).
//
// Keyed by sender and flow together, not senders in turn and flows within
// each: the deficit is counted in bytes, so one sender's flood in one flow
// cannot take more than its share of the link from another sender, and a
// ping, a SYN or a DNS query of any sender (the flooder's own too) arrives
// to an empty flow and leaves ahead of every backlog. A sender that opens
// many flows gets a share per flow, as through any fq_codel router; the
// byte bound takes the fattest flow's frames first, and CoDel trims each
// standing flow on its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "protocol/fair_queue.h"

namespace tolvane::relay {

// The byte bound (2 MiB: at least the largest frame fits), the time bound
// (100 ms: longer than a lossy path's round trip, short enough that frames
// held this long are still worth delivering), the quantum and CoDel's
// target and interval.
using SendQueueLimits = protocol::FairQueueLimits;

class SendQueue {
 public:
  using TimePoint = protocol::FairQueue::TimePoint;

  explicit SendQueue(SendQueueLimits limits = {});

  // Queues one frame's datagrams (`frame`: the Ethernet frame they carry,
  // for its flow), then drops heads while the bytes exceed the bound (never
  // the frame just added). Returns how many frames were dropped.
  std::size_t push(std::uint64_t sender, ByteView frame, std::vector<Bytes> datagrams, TimePoint now);
  // The next frame's datagrams, in order; nullopt when none is left. Heads
  // that waited too long are dropped on the way (see dropped()).
  std::optional<std::vector<Bytes>> pop(TimePoint now);
  // Drops the frames that have waited longer than the time bound; returns how many.
  std::size_t dropStale(TimePoint now) { return queue_.dropStale(now); }
  void clear() { queue_.clear(); }

  bool empty() const { return queue_.empty(); }
  std::size_t frames() const { return queue_.frames(); }
  std::size_t bytes() const { return queue_.bytes(); }
  std::uint64_t dropped() const { return queue_.drops().total(); }
  const protocol::FairQueueDrops& drops() const { return queue_.drops(); }
  std::chrono::nanoseconds headSojourn(TimePoint now) const { return queue_.headSojourn(now); }

 private:
  protocol::FairQueue queue_;
  std::uint64_t seed_;  // per queue, so no guest can aim its flows at another's
};

}  // namespace tolvane::relay
