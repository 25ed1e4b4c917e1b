#include "protocol/reorder_buffer.h"

#include <algorithm>

namespace tolvane::protocol {

namespace {

// A tag's positions start here so that sequences behind the first expected
// one stay positive.
constexpr std::uint64_t kFirstPosition = std::uint64_t{1} << 32;

// How far `sequence` is ahead of `expected` (negative: behind), in serial
// number arithmetic over 16 bits.
int distance(std::uint16_t sequence, std::uint16_t expected) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - expected));
}

}  // namespace

ReorderBuffer::ReorderBuffer(ReorderLimits limits) : limits_(limits) {}

ReorderBuffer::Time ReorderBuffer::Waiting::due() const {
  Time earliest = Time::max();
  for (const auto& [position, held] : held) earliest = std::min(earliest, held.due);
  return earliest;
}

void ReorderBuffer::accept(OrderStamp stamp, Bytes frame, Time now, Duration hold, std::vector<Bytes>& released) {
  auto entry = waiting_.find(stamp.tag);
  if (entry == waiting_.end()) {
    const std::uint16_t expected = expected_.get(stamp.tag);
    const int ahead = distance(stamp.sequence, expected);
    if (ahead == 0) {
      ++expected_.at(stamp.tag);
      released.push_back(std::move(frame));
      return;
    }
    if (ahead < 0) {
      ++counters_.duplicatesDropped;
      return;
    }
    entry = waiting_.emplace(stamp.tag, Waiting{.expected = kFirstPosition + expected, .held = {}}).first;
  }
  Waiting& waiting = entry->second;
  const int ahead = distance(stamp.sequence, static_cast<std::uint16_t>(waiting.expected));
  if (ahead < 0) {
    ++counters_.duplicatesDropped;
    return;
  }
  if (ahead == 0) {
    released.push_back(std::move(frame));
    ++waiting.expected;
    releaseRun(waiting, released);
    settle(entry);
    return;
  }
  const std::size_t size = frame.size();
  const bool added = waiting.held.try_emplace(waiting.expected + ahead, Held{std::move(frame), now + hold}).second;
  if (!added) {
    ++counters_.duplicatesDropped;
    return;
  }
  ++heldFrames_;
  heldBytes_ += size;
  keepWithinLimits(released);
}

void ReorderBuffer::releaseRun(Waiting& waiting, std::vector<Bytes>& released) {
  while (!waiting.held.empty() && waiting.held.begin()->first == waiting.expected) {
    auto node = waiting.held.extract(waiting.held.begin());
    --heldFrames_;
    heldBytes_ -= node.mapped().frame.size();
    released.push_back(std::move(node.mapped().frame));
    ++waiting.expected;
  }
}

void ReorderBuffer::passGap(Waiting& waiting, std::vector<Bytes>& released) {
  waiting.expected = waiting.held.begin()->first;
  releaseRun(waiting, released);
}

void ReorderBuffer::settle(WaitingMap::iterator entry) {
  if (!entry->second.held.empty()) return;
  expected_.at(entry->first) = static_cast<std::uint16_t>(entry->second.expected);
  waiting_.erase(entry);
}

void ReorderBuffer::releaseDue(Time now, std::vector<Bytes>& released) {
  for (auto entry = waiting_.begin(); entry != waiting_.end();) {
    Waiting& waiting = entry->second;
    // Behind each gap passed, the next one's frames may have waited long enough too.
    while (!waiting.held.empty() && waiting.due() <= now) {
      passGap(waiting, released);
      ++counters_.pastGapAfterHold;
    }
    auto next = std::next(entry);
    settle(entry);
    entry = next;
  }
}

std::optional<ReorderBuffer::Time> ReorderBuffer::nextDue() const {
  std::optional<Time> earliest;
  for (const auto& [tag, waiting] : waiting_) {
    const Time due = waiting.due();
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

void ReorderBuffer::releaseAll(std::vector<Bytes>& released) {
  for (auto& [tag, waiting] : waiting_) {
    while (!waiting.held.empty()) passGap(waiting, released);
    expected_.at(tag) = static_cast<std::uint16_t>(waiting.expected);
  }
  waiting_.clear();
}

void ReorderBuffer::keepWithinLimits(std::vector<Bytes>& released) {
  while (heldFrames_ > limits_.maxFrames || heldBytes_ > limits_.maxBytes) {
    // The gap waited for longest is the likeliest to be lost for good.
    auto oldest = waiting_.begin();
    Time oldestDue = oldest->second.due();
    for (auto entry = std::next(waiting_.begin()); entry != waiting_.end(); ++entry) {
      if (const Time due = entry->second.due(); due < oldestDue) {
        oldest = entry;
        oldestDue = due;
      }
    }
    passGap(oldest->second, released);
    ++counters_.pastGapForBound;
    settle(oldest);
  }
}

std::chrono::steady_clock::duration orderHold(std::optional<std::chrono::nanoseconds> repairDeadline,
                                              std::optional<std::chrono::nanoseconds> smoothedRtt) {
  using namespace std::chrono_literals;
  constexpr std::chrono::nanoseconds kUnknown = 200ms;
  constexpr std::chrono::nanoseconds kLongest = 1s;
  const std::chrono::nanoseconds hold = repairDeadline.value_or(kUnknown) + smoothedRtt.value_or(kUnknown) / 2;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::min(hold, kLongest));
}

}  // namespace tolvane::protocol
