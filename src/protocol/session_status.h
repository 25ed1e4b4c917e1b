#pragma once
// What a session tells the client it serves, and the one thing it asks.
#include <chrono>
#include <cstddef>
#include <optional>

#include "common/addresses.h"
#include "protocol/reorder_buffer.h"
#include "protocol/fair_queue.h"

namespace tolvane::protocol {

// The session's outgoing queues after a change: the fair queue in front of
// the transport, and the transport's own.
struct OutgoingQueueGauges {
  std::size_t datagrams = 0;  // in the fair queue
  std::size_t bytes = 0;
  // When the oldest head came, on the session's clock; nullopt when empty.
  std::optional<std::chrono::steady_clock::time_point> oldestHead;
  FairQueueDrops newDrops;  // since the last report
  std::size_t transportDatagrams = 0;
};

class SessionStatus {
 public:
  virtual ~SessionStatus() = default;

  // The relay has answered this client's Register with an Assigned message.
  virtual void markRegistered() = 0;
  // The address carried by the last accepted Assigned message.
  virtual void storeAssignedIp(const Ipv4Address& address) = 0;
  // One whole Assigned message: marks the client registered, then stores
  // the address it carried. A client that reports the assignment as one
  // piece of news overrides this, so that the news never goes out before
  // the address is stored.
  virtual void assigned(const std::optional<Ipv4Address>& address) {
    markRegistered();
    if (address) storeAssignedIp(*address);
  }
  // Incomplete chunked frames given up: pushed out by the reassembly limits,
  // or still pending when the session ended.
  virtual void incompleteFramesDropped(std::size_t count) {}
  // In-order delivery per flow (the "order" extension): what the session's
  // reorder buffer counted since the last report, and the frames it holds now.
  virtual void inOrderDelivery(const ReorderCounters& added, std::size_t heldNow) {}
  // Whether the session now starting agreed to the "order" extension.
  virtual void orderAgreed(bool agreed) {}
  // The outgoing queues changed (sent, queued or dropped).
  virtual void outgoingQueues(const OutgoingQueueGauges& gauges) {}
  // Asked on every turn of the loop, and also from the thread that queues
  // outbound datagrams (through the queue's wake-up), so it must be safe to
  // call from any thread.
  virtual bool shutdownRequested() const = 0;
};

}  // namespace tolvane::protocol
