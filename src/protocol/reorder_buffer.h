#pragma once
// The receiving end of the "order" extension, for one session: hands each
// flow's frames on in the order they were sent. A frame in order goes at
// once; one ahead of a gap waits until the gap fills (the sender's repair
// of a lost datagram arrives) or until it has waited its hold time, and
// then the flow moves past the gap. Frames of other tags never wait for
// it. A frame whose sequence was handed on, passed or is held already is
// dropped: repairs and the path may deliver a frame twice.
//
// Sequences are 16 bits and wrap; each tag starts at 0, and one is read as
// ahead of the next expected when it is less than half the space ahead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "protocol/ordered_datagram.h"
#include "protocol/tag_table.h"

namespace tolvane::protocol {

struct ReorderLimits {
  // What one session may hold ahead of gaps; beyond either, the flow with
  // the oldest gap moves past it. Room for a few hundred frames in flight.
  std::size_t maxFrames = 256;
  std::size_t maxBytes = 512 * 1024;
};

struct ReorderCounters {
  std::uint64_t pastGapAfterHold = 0;   // gaps given up on once their hold time passed
  std::uint64_t pastGapForBound = 0;    // gaps given up on to stay within the limits
  std::uint64_t duplicatesDropped = 0;  // frames of a sequence handed on, passed or held already
};

class ReorderBuffer {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  explicit ReorderBuffer(ReorderLimits limits = {});

  // Takes one frame (as the caller carries it) and appends to `released`
  // whatever may go on now, in order. A frame held waits at most `hold`
  // from `now`.
  void accept(OrderStamp stamp, Bytes frame, Time now, Duration hold, std::vector<Bytes>& released);

  // Moves past every gap whose wait is over at `now`.
  void releaseDue(Time now, std::vector<Bytes>& released);

  // When releaseDue() has work next; nullopt while nothing is held.
  std::optional<Time> nextDue() const;

  // Lets everything held go, in order, past every gap (the session ends).
  void releaseAll(std::vector<Bytes>& released);

  std::size_t heldFrames() const { return heldFrames_; }
  std::size_t heldBytes() const { return heldBytes_; }
  const ReorderCounters& counters() const { return counters_; }

 private:
  struct Held {
    Bytes frame;
    Time due;
  };
  // A tag with frames held: its next expected sequence and what waits,
  // both as positions that do not wrap.
  struct Waiting {
    std::uint64_t expected = 0;
    std::map<std::uint64_t, Held> held;
    Time due() const;  // when the oldest held frame has waited long enough
  };
  using WaitingMap = std::unordered_map<std::uint16_t, Waiting>;

  void releaseRun(Waiting& waiting, std::vector<Bytes>& released);
  void passGap(Waiting& waiting, std::vector<Bytes>& released);
  // Forgets a tag's waiting state once nothing is held for it.
  void settle(WaitingMap::iterator entry);
  void keepWithinLimits(std::vector<Bytes>& released);

  ReorderLimits limits_;
  TagTable expected_;  // per tag without frames held
  WaitingMap waiting_;
  std::size_t heldFrames_ = 0;
  std::size_t heldBytes_ = 0;
  ReorderCounters counters_;
};

// How long a frame ahead of a gap waits: the sender's repair of the lost
// datagram may come up to the repair deadline after the original was sent,
// plus the path's one-way time and some jitter (half a round trip).
// Without estimates yet, a generous guess; never more than a second.
std::chrono::steady_clock::duration orderHold(std::optional<std::chrono::nanoseconds> repairDeadline,
                                              std::optional<std::chrono::nanoseconds> smoothedRtt);

}  // namespace tolvane::protocol
