#pragma once
// What a session tells the client it serves, and the one thing it asks.
#include "common/addresses.h"

namespace tolvane::protocol {

class SessionStatus {
 public:
  virtual ~SessionStatus() = default;

  // The relay has answered this client's Register with an Assigned message.
  virtual void markRegistered() = 0;
  // The address carried by the last accepted Assigned message.
  virtual void storeAssignedIp(const Ipv4Address& address) = 0;
  // Asked on every turn of the loop, and also from the thread that queues
  // outbound datagrams (through the queue's wake-up), so it must be safe to
  // call from any thread.
  virtual bool shutdownRequested() const = 0;
};

}  // namespace tolvane::protocol
