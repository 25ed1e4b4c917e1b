#pragma once
// A session's status reports, written into the state the client's
// JavaScript side reads and, for an event-driven client, reported as news.
#include <optional>

#include "protocol/session_status.h"
#include "worker/client_link.h"
#include "worker/link_events.h"

namespace tolvane::worker {

class ClientStatus final : public protocol::SessionStatus {
 public:
  // With `events`, `inbound` is the queue the session's frames go to.
  explicit ClientStatus(ClientShared& shared, LinkEvents* events = nullptr, const InboundSender* inbound = nullptr)
      : shared_(shared), events_(events), inbound_(inbound) {}

  // A sequentially consistent exchange, as every writer of the flags uses.
  void markRegistered() override { shared_.registered.exchange(true); }
  void storeAssignedIp(const Ipv4Address& address) override { shared_.storeAssignedIp(address); }
  bool shutdownRequested() const override { return shared_.shutdownRequested.load(); }

  void assigned(const std::optional<Ipv4Address>& address) override {
    SessionStatus::assigned(address);
    // The relay answers every repeated Register: one piece of news per session.
    if (!events_ || reportedRegistered_) return;
    reportedRegistered_ = true;
    events_->registered(shared_.loadAssignedIp(), inbound_ ? inbound_->pushedCount() : 0);
  }
  void incompleteFramesDropped(std::size_t count) override {
    if (events_) events_->counters.incompleteFramesDropped.fetch_add(count);
  }
  void orderAgreed(bool agreed) override {
    if (events_) events_->counters.orderAgreed.store(agreed, std::memory_order_relaxed);
  }
  void inOrderDelivery(const protocol::ReorderCounters& added, std::size_t heldNow) override {
    if (!events_) return;
    auto& counters = events_->counters;
    counters.orderGapsPassedAfterHold.fetch_add(added.pastGapAfterHold, std::memory_order_relaxed);
    counters.orderGapsPassedForBound.fetch_add(added.pastGapForBound, std::memory_order_relaxed);
    counters.orderDuplicatesDropped.fetch_add(added.duplicatesDropped, std::memory_order_relaxed);
    counters.orderHeldFrames.store(heldNow, std::memory_order_relaxed);
  }
  void outgoingQueues(const protocol::OutgoingQueueGauges& gauges) override {
    if (!events_) return;
    LinkCounters& c = events_->counters;
    c.fairQueueDatagrams.store(gauges.datagrams, std::memory_order_relaxed);
    c.fairQueueBytes.store(gauges.bytes, std::memory_order_relaxed);
    c.fairQueueOldestHeadNs.store(gauges.oldestHead ? gauges.oldestHead->time_since_epoch().count() : -1,
                                  std::memory_order_relaxed);
    c.fairQueueTrimmed.fetch_add(gauges.newDrops.trimmed, std::memory_order_relaxed);
    c.fairQueueStale.fetch_add(gauges.newDrops.stale, std::memory_order_relaxed);
    c.fairQueueOverflow.fetch_add(gauges.newDrops.overflow, std::memory_order_relaxed);
    c.transportQueueDatagrams.store(gauges.transportDatagrams, std::memory_order_relaxed);
  }

 private:
  ClientShared& shared_;
  LinkEvents* events_;
  const InboundSender* inbound_;
  bool reportedRegistered_ = false;
};

}  // namespace tolvane::worker
