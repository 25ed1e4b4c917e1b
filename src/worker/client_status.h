#pragma once
// A session's status reports, written into the state the client's
// JavaScript side reads.
#include "protocol/session_status.h"
#include "worker/client_link.h"

namespace tolvane::worker {

class ClientStatus final : public protocol::SessionStatus {
 public:
  explicit ClientStatus(ClientShared& shared) : shared_(shared) {}

  // A sequentially consistent exchange, as every writer of the flags uses.
  void markRegistered() override { shared_.registered.exchange(true); }
  void storeAssignedIp(const Ipv4Address& address) override { shared_.storeAssignedIp(address); }
  bool shutdownRequested() const override { return shared_.shutdownRequested.load(); }

 private:
  ClientShared& shared_;
};

}  // namespace tolvane::worker
