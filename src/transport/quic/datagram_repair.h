#pragma once
// The copies a connection keeps of the datagrams it has sent, so that one
// QUIC declares lost can go out again while it is young enough to matter.
//
// Datagrams are numbered in the order they go out (the dgram_id ngtcp2
// reports back). A copy is kept until the datagram is acknowledged, found
// lost, older than the deadline, or pushed out by the byte budget (oldest
// first); the memory held is bounded by the budget whatever the path loses.
// A lost datagram is sent again (at most maxResends times) only while it
// is younger than the deadline and no datagram of its group has been lost
// beyond repair: the other chunks of a frame that cannot be rebuilt are not
// worth their bytes. Once any copy of a datagram is acknowledged, no
// further copy of it goes out: a repair still waiting in the queue is
// dropped there, and a later copy found lost is not sent again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "transport/quic/datagram_queue.h"
#include "transport/webtransport.h"

namespace tolvane::transport::quic {

class DatagramRepair {
 public:
  using Time = std::chrono::nanoseconds;

  explicit DatagramRepair(DatagramRepairSettings settings = {}, DatagramRepairCounters* totals = nullptr);

  bool enabled() const { return settings_.enabled; }
  // The age limit for a path with this smoothed round trip and probe
  // timeout (QUIC's PTO, without backoff).
  Time deadline(Time smoothedRtt, Time probeTimeout) const;

  // `datagram` went out as number `id` (one more than the last) at `now`.
  // Keeps it, or hands its buffer back (returned) when it is not kept.
  std::optional<Bytes> sent(std::uint64_t id, OutgoingDatagram datagram, Time now, Time deadline);
  // Acknowledged: the copy is no longer needed; its buffer is returned. The
  // acknowledgement of a copy that was declared lost and handed out for
  // repair (it was late, not lost) cancels that repair if it has not gone
  // out yet.
  std::optional<Bytes> acked(std::uint64_t id);
  // Lost: the datagram to send again (its resends counted), or nullopt
  // when it is given up. With a `holdoff`, nothing is returned now: the
  // datagram is due from takeDue() once the holdoff has passed, unless its
  // acknowledgement comes first (it was only reordered: QUIC declares a
  // packet lost once three later ones are acknowledged, and a copy sent then
  // would reach the peer twice). A copy that had been out for
  // `reorderLimit` or longer when found lost goes again at once, held off
  // or not: its loss was found by a probe timeout, not by later packets
  // overtaking it, and no reordering the holdoff allows for is that long.
  std::optional<OutgoingDatagram> lost(std::uint64_t id, Time now, Time deadline, Time holdoff = Time::zero(),
                                       Time reorderLimit = Time::max());
  // A datagram declared lost whose holdoff has passed, to send again, or
  // nullopt when none is due.
  std::optional<OutgoingDatagram> takeDue(Time now, Time deadline);
  // When the next held-off datagram falls due; Time::max() when none waits.
  Time nextDue() const;
  // How much longer than its base the holdoff is now (a power of two): it
  // grows while many repairs turn out needless (their first copy arrived
  // after all: the path reorders by more) and shrinks again while few do.
  unsigned holdoffScale(Time now);
  // A queued repair about to go out: true when it must not go out after
  // all: a copy of it has been acknowledged meanwhile, or (counted as given
  // up) it has become too old or its group is lost.
  bool expired(const OutgoingDatagram& datagram, Time now, Time deadline);
  // A repair went out again (before sent() with its new number).
  void resent(const OutgoingDatagram& datagram);
  // A repair that could not even be queued.
  void giveUp(const OutgoingDatagram& datagram);

  // Frees every copy (the connection has closed); the counters stay.
  void clear();

  std::size_t heldCopies() const { return held_; }
  std::size_t heldBytes() const { return heldBytes_; }
  const DatagramRepairCounters& counters() const { return counters_; }

 private:
  struct Slot {
    OutgoingDatagram datagram;
    bool held = false;
    Time sentAt = Time::zero();  // this copy's transmission
    Time lostAt = Time::zero();  // declared lost, held off since then
  };
  struct HeldOff {
    std::uint64_t id;
    Time dueAt;
  };
  // Copies handed out for repair, remembered to notice one acknowledged
  // late, and datagrams found delivered that way: both well beyond what the
  // datagram queue can hold (its repairs are what they are checked for).
  static constexpr std::size_t kRememberedResends = 4096;
  struct Repaired {
    std::uint64_t firstId;
    bool wentOut;  // the repair has been sent (else it waits in the queue)
  };
  // Groups lost beyond repair, remembered for the chunks still to come.
  static constexpr std::size_t kRememberedLostGroups = 64;

  Slot* find(std::uint64_t id);
  std::optional<OutgoingDatagram> resendOrGiveUp(Slot& slot, Time now, Time deadline);
  Bytes release(Slot& slot);
  void trimFront(Time now, Time deadline);
  void loseGroup(std::uint64_t group);
  bool groupLost(std::uint64_t group) const;
  void count(RelaxedCounter DatagramRepairCounters::*counter);
  void handedOut(const OutgoingDatagram& datagram);
  void delivered(std::uint64_t firstId);
  bool isDelivered(const OutgoingDatagram& datagram) const;

  DatagramRepairSettings settings_;
  DatagramRepairCounters counters_;
  DatagramRepairCounters* totals_;
  std::deque<Slot> slots_;  // slots_[i] is datagram baseId_ + i
  std::uint64_t baseId_ = 0;
  std::size_t held_ = 0;
  std::size_t heldBytes_ = 0;
  std::unordered_map<std::uint64_t, Repaired> repaired_;  // by the number of the copy declared lost
  std::deque<std::uint64_t> repairedOrder_;
  std::unordered_set<std::uint64_t> delivered_;  // first numbers of repaired datagrams acknowledged
  std::deque<std::uint64_t> deliveredOrder_;
  std::deque<std::uint64_t> lostGroups_;
  std::deque<HeldOff> heldOff_;  // in the order they were declared lost
  static constexpr unsigned kMaxHoldoffShift = 5;
  static constexpr Time kHoldoffDecay = std::chrono::seconds(10);
  unsigned holdoffShift_ = 0;
  Time holdoffChangedAt_ = Time::zero();
  std::uint64_t repairsSinceChange_ = 0;
  std::uint64_t needlessSinceChange_ = 0;
};

}  // namespace tolvane::transport::quic
