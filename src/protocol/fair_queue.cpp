#include "protocol/fair_queue.h"

#include <cmath>
#include <utility>

namespace tolvane::protocol {

FairQueue::FairQueue(FairQueueLimits limits) : limits_(limits) {
  if (limits_.quantum == 0) limits_.quantum = 1;  // a turn must send something
}

std::size_t FairQueue::push(FlowKey key, std::vector<Bytes> datagrams, TimePoint now) {
  Waiting frame{std::move(datagrams), 0, now};
  for (const Bytes& datagram : frame.datagrams) frame.bytes += datagram.size();
  Flow& own = flows_[key];
  own.key = key;
  if (own.list == List::None) {
    // A flow with nothing waiting is new: it goes ahead of the flows with a
    // backlog, with a full turn.
    own.deficit = static_cast<std::int64_t>(limits_.quantum);
    moveTo(own, List::New);
  }
  own.bytes += frame.bytes;
  bytes_ += frame.bytes;
  datagrams_ += frame.datagrams.size();
  ++frames_;
  own.frames.push_back(std::move(frame));

  const std::uint64_t before = drops_.overflow;
  while (bytes_ > limits_.maxBytes && frames_ > 1) {
    Flow* fattest = nullptr;
    for (auto& [unused, flow] : flows_) {
      if (flow.frames.empty() || (&flow == &own && flow.frames.size() == 1)) continue;
      if (!fattest || flow.bytes > fattest->bytes) fattest = &flow;
    }
    dropHead(*fattest, drops_.overflow);
  }
  return drops_.overflow - before;
}

std::optional<std::vector<Bytes>> FairQueue::pop(TimePoint now) {
  for (;;) {
    if (frames_ == 0) {
      // Nothing waits: no flow has state worth keeping.
      clear();
      return std::nullopt;
    }
    const bool fromNew = !newFlows_.empty();
    Flow& flow = *(fromNew ? newFlows_ : oldFlows_).front();
    if (flow.deficit <= 0) {
      flow.deficit += static_cast<std::int64_t>(limits_.quantum);
      moveTo(flow, List::Old);
      continue;
    }
    while (!flow.frames.empty() && now - flow.frames.front().since > limits_.maxWait) dropHead(flow, drops_.stale);
    auto frame = codelDequeue(flow, now);
    if (!frame) {
      // A new flow that emptied takes one more place among the old ones
      // (as fq_codel does), so a flow cannot stay new by sending in bursts.
      if (fromNew && !oldFlows_.empty()) {
        moveTo(flow, List::Old);
      } else {
        forget(flow);
      }
      continue;
    }
    flow.deficit -= static_cast<std::int64_t>(frame->bytes);
    return std::move(frame->datagrams);
  }
}

std::optional<FairQueue::Waiting> FairQueue::takeHead(Flow& flow, TimePoint now, bool& okToDrop) {
  okToDrop = false;
  if (flow.frames.empty()) {
    flow.firstAboveTime.reset();
    return std::nullopt;
  }
  Waiting frame = std::move(flow.frames.front());
  flow.frames.pop_front();
  flow.bytes -= frame.bytes;
  bytes_ -= frame.bytes;
  datagrams_ -= frame.datagrams.size();
  --frames_;
  // A flow with at most one full frame left is not a standing queue,
  // however long that frame waited (a lone ping behind a stalled link).
  if (now - frame.since < limits_.target || flow.bytes <= limits_.quantum) {
    flow.firstAboveTime.reset();
  } else if (!flow.firstAboveTime) {
    flow.firstAboveTime = now + limits_.interval;
  } else if (now >= *flow.firstAboveTime) {
    okToDrop = true;
  }
  return frame;
}

std::optional<FairQueue::Waiting> FairQueue::codelDequeue(Flow& flow, TimePoint now) {
  bool okToDrop = false;
  auto frame = takeHead(flow, now, okToDrop);
  if (!frame) {
    flow.dropping = false;
    return frame;
  }
  if (flow.dropping) {
    if (!okToDrop) {
      flow.dropping = false;
    }
    while (flow.dropping && now >= flow.dropNext) {
      ++drops_.trimmed;
      ++flow.count;
      frame = takeHead(flow, now, okToDrop);
      if (!frame || !okToDrop) {
        flow.dropping = false;
      } else {
        flow.dropNext = controlLaw(flow.dropNext, flow.count);
      }
    }
  } else if (okToDrop) {
    ++drops_.trimmed;
    frame = takeHead(flow, now, okToDrop);
    flow.dropping = true;
    // Back above soon after the last dropping state: start near the rate
    // that state had reached.
    const std::uint32_t delta = flow.count - flow.lastCount;
    flow.count = delta > 1 && now - flow.dropNext < 16 * limits_.interval ? delta : 1;
    flow.dropNext = controlLaw(now, flow.count);
    flow.lastCount = flow.count;
  }
  return frame;
}

FairQueue::TimePoint FairQueue::controlLaw(TimePoint from, std::uint32_t count) const {
  const double scaled = static_cast<double>(limits_.interval.count()) / std::sqrt(static_cast<double>(count));
  return from + std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(scaled)));
}

std::size_t FairQueue::dropStale(TimePoint now) {
  const std::uint64_t before = drops_.stale;
  for (auto& [unused, flow] : flows_) {
    while (!flow.frames.empty() && now - flow.frames.front().since > limits_.maxWait) dropHead(flow, drops_.stale);
  }
  const std::size_t dropped = drops_.stale - before;
  if (frames_ == 0) clear();
  return dropped;
}

std::vector<std::vector<Bytes>> FairQueue::takeAll() {
  std::vector<std::vector<Bytes>> frames;
  frames.reserve(frames_);
  for (const auto* list : {&newFlows_, &oldFlows_}) {
    for (Flow* flow : *list) {
      for (Waiting& frame : flow->frames) frames.push_back(std::move(frame.datagrams));
    }
  }
  clear();
  return frames;
}

std::chrono::nanoseconds FairQueue::headSojourn(TimePoint now) const {
  const auto oldest = oldestHead();
  return oldest ? std::chrono::nanoseconds(now - *oldest) : std::chrono::nanoseconds(0);
}

std::optional<FairQueue::TimePoint> FairQueue::oldestHead() const {
  std::optional<TimePoint> oldest;
  for (const auto& [unused, flow] : flows_) {
    if (!flow.frames.empty() && (!oldest || flow.frames.front().since < *oldest)) oldest = flow.frames.front().since;
  }
  return oldest;
}

void FairQueue::dropHead(Flow& flow, std::uint64_t& cause) {
  bool unused = false;
  // The time only feeds CoDel's state, which a drop for another cause must
  // not move: pass the frame's own arrival, a sojourn of zero.
  const TimePoint since = flow.frames.front().since;
  const auto firstAbove = flow.firstAboveTime;
  (void)takeHead(flow, since, unused);
  flow.firstAboveTime = firstAbove;
  ++cause;
}

void FairQueue::moveTo(Flow& flow, List list) {
  if (flow.list == List::New) newFlows_.erase(flow.place);
  if (flow.list == List::Old) oldFlows_.erase(flow.place);
  auto& target = list == List::New ? newFlows_ : oldFlows_;
  flow.place = target.insert(target.end(), &flow);
  flow.list = list;
}

void FairQueue::forget(Flow& flow) {
  if (flow.list == List::New) newFlows_.erase(flow.place);
  if (flow.list == List::Old) oldFlows_.erase(flow.place);
  flows_.erase(flow.key);
}

void FairQueue::clear() {
  newFlows_.clear();
  oldFlows_.clear();
  flows_.clear();
  frames_ = 0;
  datagrams_ = 0;
  bytes_ = 0;
}

}  // namespace tolvane::protocol
