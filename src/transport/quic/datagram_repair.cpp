#include "transport/quic/datagram_repair.h"

#include <algorithm>
#include <utility>

namespace tolvane::transport::quic {

DatagramRepair::DatagramRepair(DatagramRepairSettings settings, DatagramRepairCounters* totals)
    : settings_(settings), totals_(totals) {}

// A datagram lost in a train is found lost once three later packets are
// acknowledged, about a round trip after it left. A lone one (a ping, a
// SYN, the last segment of a response) is found only when the probe QUIC
// sends a probe timeout later is acknowledged: up to a probe timeout plus a
// round trip plus the peer's acknowledgement delay (which the probe timeout
// already allows for once). Twice the probe timeout covers that with the
// variation's margin to spare, and is still well short of the carried TCP's
// own retransmission (200 ms at least, 1 s for a SYN) on paths up to about
// 60 ms.
DatagramRepair::Time DatagramRepair::deadline(Time smoothedRtt, Time probeTimeout) const {
  if (settings_.deadline.count() > 0) return settings_.deadline;
  return std::max<Time>({2 * smoothedRtt, 2 * probeTimeout, settings_.minDeadline});
}

void DatagramRepair::count(RelaxedCounter DatagramRepairCounters::*counter) {
  ++(counters_.*counter);
  if (totals_) ++(totals_->*counter);
}

DatagramRepair::Slot* DatagramRepair::find(std::uint64_t id) {
  if (id < baseId_ || id - baseId_ >= slots_.size()) return nullptr;
  return &slots_[static_cast<std::size_t>(id - baseId_)];
}

Bytes DatagramRepair::release(Slot& slot) {
  slot.held = false;
  --held_;
  heldBytes_ -= slot.datagram.size();
  return std::move(slot.datagram.payload);
}

std::optional<Bytes> DatagramRepair::sent(std::uint64_t id, OutgoingDatagram datagram, Time now, Time deadline) {
  if (!settings_.enabled) return std::move(datagram.payload);
  if (slots_.empty()) baseId_ = id;
  if (id < baseId_ + slots_.size()) return std::move(datagram.payload);  // numbers only grow
  while (baseId_ + slots_.size() < id) slots_.emplace_back();
  if (datagram.firstSent.count() == 0) {
    datagram.firstSent = now;
    datagram.firstId = id;
  }
  datagram.id = id;
  std::optional<Bytes> unkept;
  if (groupLost(datagram.group) || datagram.size() > settings_.budgetBytes) {
    unkept = std::move(datagram.payload);
    slots_.emplace_back();
  } else {
    ++held_;
    heldBytes_ += datagram.size();
    slots_.push_back(Slot{std::move(datagram), true, now});
  }
  trimFront(now, deadline);
  return unkept;
}

// Copies past the deadline can never be sent again, and the budget lets
// the oldest go first; neither is counted as given up until the datagram
// is found lost.
void DatagramRepair::trimFront(Time now, Time deadline) {
  while (!slots_.empty()) {
    Slot& front = slots_.front();
    if (front.held) {
      const bool tooOld = now - front.datagram.firstSent >= deadline;
      const bool overBudget = heldBytes_ > settings_.budgetBytes;
      if (!tooOld && !overBudget) break;
      release(front);
      if (front.lostAt.count() > 0) {
        giveUp(front.datagram);  // declared lost, then too old or pushed out before its holdoff passed
      } else if (!tooOld) {
        count(&DatagramRepairCounters::copiesDropped);
      }
    }
    slots_.pop_front();
    ++baseId_;
  }
}

std::optional<Bytes> DatagramRepair::acked(std::uint64_t id) {
  std::optional<Bytes> freed;
  if (Slot* slot = find(id); slot && slot->held) {
    freed = release(*slot);
  } else if (auto found = repaired_.find(id); found != repaired_.end()) {
    // Declared lost and handed out for repair, yet it arrived: the repair
    // was needless. One already sent reaches the peer twice; one still
    // queued is dropped before it goes (expired()).
    count(found->second.wentOut ? &DatagramRepairCounters::duplicates : &DatagramRepairCounters::cancelled);
    ++needlessSinceChange_;
    delivered(found->second.firstId);
    repaired_.erase(found);
  }
  while (!slots_.empty() && !slots_.front().held) {
    slots_.pop_front();
    ++baseId_;
  }
  return freed;
}

std::optional<OutgoingDatagram> DatagramRepair::lost(std::uint64_t id, Time now, Time deadline, Time holdoff,
                                                     Time reorderLimit) {
  if (!settings_.enabled) return std::nullopt;
  Slot* slot = find(id);
  if (!slot || !slot->held) {
    count(&DatagramRepairCounters::givenUp);
    return std::nullopt;
  }
  if (holdoff.count() > 0 && now - slot->sentAt < reorderLimit) {
    if (slot->lostAt.count() == 0) {
      slot->lostAt = now;
      heldOff_.push_back(HeldOff{id, now + holdoff});
    }
    return std::nullopt;
  }
  return resendOrGiveUp(*slot, now, deadline);
}

std::optional<OutgoingDatagram> DatagramRepair::takeDue(Time now, Time deadline) {
  while (!heldOff_.empty() && heldOff_.front().dueAt <= now) {
    const std::uint64_t id = heldOff_.front().id;
    heldOff_.pop_front();
    Slot* slot = find(id);
    if (!slot || !slot->held || slot->lostAt.count() == 0) continue;  // acknowledged after all, or dropped
    if (auto datagram = resendOrGiveUp(*slot, now, deadline)) return datagram;
  }
  return std::nullopt;
}

// A path that reorders makes many repairs needless; a path that loses
// makes few (a late acknowledgement now and then). So the share decides:
// a quarter or more of the repairs since the last change found needless
// doubles the holdoff, fewer than one in sixteen over 32 repairs halves it,
// and so do 10 s without a needless one.
unsigned DatagramRepair::holdoffScale(Time now) {
  auto change = [&](bool longer) {
    if (longer && holdoffShift_ < kMaxHoldoffShift) ++holdoffShift_;
    if (!longer && holdoffShift_ > 0) --holdoffShift_;
    holdoffChangedAt_ = now;
    repairsSinceChange_ = 0;
    needlessSinceChange_ = 0;
  };
  if (needlessSinceChange_ > 0 && 4 * needlessSinceChange_ >= repairsSinceChange_) {
    change(true);
  } else if (repairsSinceChange_ >= 32 && 16 * needlessSinceChange_ < repairsSinceChange_) {
    change(false);
  } else if (holdoffShift_ > 0 && now - holdoffChangedAt_ >= kHoldoffDecay && needlessSinceChange_ == 0) {
    change(false);
  }
  return 1u << holdoffShift_;
}

DatagramRepair::Time DatagramRepair::nextDue() const {
  return heldOff_.empty() ? Time::max() : heldOff_.front().dueAt;
}

std::optional<OutgoingDatagram> DatagramRepair::resendOrGiveUp(Slot& slotRef, Time now, Time deadline) {
  Slot* slot = &slotRef;
  Bytes payload = release(*slot);
  OutgoingDatagram datagram = std::move(slot->datagram);
  datagram.payload = std::move(payload);
  if (isDelivered(datagram)) return std::nullopt;  // an earlier copy was acknowledged late
  if (datagram.resends >= settings_.maxResends || now - datagram.firstSent >= deadline ||
      groupLost(datagram.group)) {
    giveUp(datagram);
    return std::nullopt;
  }
  ++datagram.resends;
  handedOut(datagram);
  return datagram;
}

bool DatagramRepair::expired(const OutgoingDatagram& datagram, Time now, Time deadline) {
  if (isDelivered(datagram)) return true;
  if (now - datagram.firstSent < deadline && !groupLost(datagram.group)) return false;
  giveUp(datagram);
  return true;
}

void DatagramRepair::resent(const OutgoingDatagram& datagram) {
  count(&DatagramRepairCounters::repaired);
  ++repairsSinceChange_;
  if (auto found = repaired_.find(datagram.id); found != repaired_.end()) found->second.wentOut = true;
}

// The copy numbered datagram.id was declared lost; the repair made of it
// may be queued for a while before it goes out, or not go at all.
void DatagramRepair::handedOut(const OutgoingDatagram& datagram) {
  if (repairedOrder_.size() >= kRememberedResends) {
    repaired_.erase(repairedOrder_.front());
    repairedOrder_.pop_front();
  }
  if (repaired_.insert_or_assign(datagram.id, Repaired{datagram.firstId, false}).second)
    repairedOrder_.push_back(datagram.id);
}

void DatagramRepair::delivered(std::uint64_t firstId) {
  if (!delivered_.insert(firstId).second) return;
  if (deliveredOrder_.size() >= kRememberedResends) {
    delivered_.erase(deliveredOrder_.front());
    deliveredOrder_.pop_front();
  }
  deliveredOrder_.push_back(firstId);
}

// Only copies made by a repair can have an earlier copy acknowledged.
bool DatagramRepair::isDelivered(const OutgoingDatagram& datagram) const {
  return datagram.resends > 0 && !delivered_.empty() && delivered_.count(datagram.firstId) > 0;
}

void DatagramRepair::giveUp(const OutgoingDatagram& datagram) {
  count(&DatagramRepairCounters::givenUp);
  loseGroup(datagram.group);
}

// The frame the group carries cannot be rebuilt: copies of its other
// datagrams, sent or still to go out, are worth nothing.
void DatagramRepair::loseGroup(std::uint64_t group) {
  if (group == 0 || groupLost(group)) return;
  if (lostGroups_.size() >= kRememberedLostGroups) lostGroups_.pop_front();
  lostGroups_.push_back(group);
  for (Slot& slot : slots_)
    if (slot.held && slot.datagram.group == group) release(slot);
}

bool DatagramRepair::groupLost(std::uint64_t group) const {
  return group != 0 && std::find(lostGroups_.begin(), lostGroups_.end(), group) != lostGroups_.end();
}

void DatagramRepair::clear() {
  slots_.clear();
  held_ = 0;
  heldBytes_ = 0;
  repaired_.clear();
  repairedOrder_.clear();
  delivered_.clear();
  deliveredOrder_.clear();
  lostGroups_.clear();
  heldOff_.clear();
}

}  // namespace tolvane::transport::quic
