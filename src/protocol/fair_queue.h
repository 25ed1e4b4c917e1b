#pragma once
// Frames waiting for a link, one queue per flow, served in turn by bytes
// (deficit round robin) and kept short by CoDel in each flow, as fq_codel
// (RFC 8290) does it. A bulk transfer builds a standing queue only in its
// own flow, where CoDel trims it from the head; a ping or a SYN of another
// flow arrives to an empty queue, goes on the list of new flows and leaves
// ahead of every flow with a backlog, so it waits at most about one quantum.
//
// Whole frames always: a frame's datagrams (one, or all the chunks of one
// frame) are queued, served and dropped together, so a receiver never gets
// chunks of a frame it cannot rebuild. From the head, so the TCP sender of
// a trimmed flow learns of the congestion a queue's length sooner than from
// a drop at its tail. Every drop is counted by its cause.
//
// Time comes in as time points from the caller, never from a clock here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "protocol/flow_key.h"

namespace tolvane::protocol {

struct FairQueueLimits {
  // Payload bytes waiting over all flows; beyond it the flow with the most
  // bytes loses its head. At least the largest frame (229,500 bytes) fits.
  std::size_t maxBytes = 2 * 1024 * 1024;
  // Bytes a flow may send per turn: one full Ethernet frame, so a flow of
  // small frames is not served less often than one of full frames.
  std::size_t quantum = 1514;
  // CoDel's: a flow whose head has waited longer than `target` for at least
  // `interval` starts to lose heads, at a rate that grows while it stays
  // above. fq_codel's 5 ms and 100 ms: the target is a few packets at the
  // rates these links run, the interval about a wide-area round trip, so a
  // TCP sender has time to answer a drop before the next.
  std::chrono::nanoseconds target = std::chrono::milliseconds(5);
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  // A frame that has waited longer than this is dropped whatever CoDel
  // says: a link that stalls (no room at all) otherwise never dequeues, and
  // frames held this long are worth less than their successors.
  std::chrono::nanoseconds maxWait = std::chrono::milliseconds(100);
};

struct FairQueueDrops {
  std::uint64_t trimmed = 0;   // CoDel: a flow's head over the target too long
  std::uint64_t stale = 0;     // waited beyond maxWait
  std::uint64_t overflow = 0;  // the byte bound: the fattest flow's head
  std::uint64_t total() const { return trimmed + stale + overflow; }
};

class FairQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit FairQueue(FairQueueLimits limits = {});

  // Appends one frame's datagrams to `flow`'s queue, then drops heads while
  // the bytes exceed the bound (never the frame just added). Returns how
  // many frames went.
  std::size_t push(FlowKey flow, std::vector<Bytes> datagrams, TimePoint now);
  // The next frame's datagrams, in order; nullopt when nothing is left.
  // Heads that waited too long go on the way (counted in drops()).
  std::optional<std::vector<Bytes>> pop(TimePoint now);
  // Drops every frame that has waited beyond maxWait; returns how many.
  std::size_t dropStale(TimePoint now);
  // Takes every frame out, nothing dropped: flow by flow, each flow's in order.
  std::vector<std::vector<Bytes>> takeAll();
  void clear();

  bool empty() const { return frames_ == 0; }
  std::size_t frames() const { return frames_; }
  std::size_t datagrams() const { return datagrams_; }
  std::size_t bytes() const { return bytes_; }
  const FairQueueDrops& drops() const { return drops_; }
  // How long the oldest head of any flow has waited (zero when empty).
  std::chrono::nanoseconds headSojourn(TimePoint now) const;
  // When the oldest head of any flow came; nullopt when empty.
  std::optional<TimePoint> oldestHead() const;
  const FairQueueLimits& limits() const { return limits_; }

 private:
  struct Waiting {
    std::vector<Bytes> datagrams;
    std::size_t bytes = 0;
    TimePoint since;
  };
  enum class List : std::uint8_t { None, New, Old };
  struct Flow {
    FlowKey key = 0;
    std::deque<Waiting> frames;  // oldest first
    std::size_t bytes = 0;
    std::int64_t deficit = 0;
    List list = List::None;
    std::list<Flow*>::iterator place;
    // CoDel's state (RFC 8289 names).
    std::optional<TimePoint> firstAboveTime;
    TimePoint dropNext{};
    std::uint32_t count = 0;
    std::uint32_t lastCount = 0;
    bool dropping = false;
  };

  // CoDel's dequeue for one flow: its next frame, or nullopt once it has none.
  std::optional<Waiting> codelDequeue(Flow& flow, TimePoint now);
  // The head leaves the flow; with `okToDrop`, CoDel may drop it.
  std::optional<Waiting> takeHead(Flow& flow, TimePoint now, bool& okToDrop);
  TimePoint controlLaw(TimePoint from, std::uint32_t count) const;
  void dropHead(Flow& flow, std::uint64_t& cause);
  void moveTo(Flow& flow, List list);
  void forget(Flow& flow);  // off its list and out of the table; it has no frames

  FairQueueLimits limits_;
  std::unordered_map<FlowKey, Flow> flows_;
  std::list<Flow*> newFlows_;
  std::list<Flow*> oldFlows_;
  std::size_t frames_ = 0;
  std::size_t datagrams_ = 0;
  std::size_t bytes_ = 0;
  FairQueueDrops drops_;
};

}  // namespace tolvane::protocol
