#pragma once
// The contract between one client's JavaScript-side handle and its link
// worker: the state both read and write, the two queues between them and
// what the worker is started with.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/addresses.h"
#include "common/bytes.h"
#include "common/channel.h"
#include "worker/link_events.h"

namespace tolvane {

struct ClientShared {
  // Writers use sequentially consistent exchanges; the old value is unused.
  std::atomic<bool> registered{false};

  // Guarded by assignedIpMutex, held only while four bytes are copied.
  std::optional<Ipv4Address> assignedIp;
  std::mutex assignedIpMutex;

  // Changed only by the worker's fetch_add; wraps modulo 2^32.
  std::atomic<std::uint32_t> connectionAttempts{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> shutdownRequested{false};

  void storeAssignedIp(const Ipv4Address& address) {
    std::lock_guard lock(assignedIpMutex);
    assignedIp = address;
  }
  std::optional<Ipv4Address> loadAssignedIp() {
    std::lock_guard lock(assignedIpMutex);
    return assignedIp;
  }
};

// Datagrams that may wait for the worker: while the link is backed up or
// no session is up. A sender that outpaces the link for long would
// otherwise grow memory without limit and delay every later frame; beyond
// this, send() refuses new frames, as a full network interface queue would.
inline constexpr std::size_t kMaxQueuedOutbound = 4096;

// One datagram payload, already framed, from send() to the worker.
using OutboundSender = Sender<Bytes>;
using OutboundReceiver = Receiver<Bytes>;
// One whole received layer-2 frame, from the worker to recv().
using InboundSender = Sender<Bytes>;
using InboundReceiver = Receiver<Bytes>;

// Everything moved into the worker thread when it starts.
struct WorkerLaunch {
  OutboundReceiver outbound;
  InboundSender inbound;
  std::string url;
  std::optional<std::string> certHash;
  // More hashes, any of which may match as well as certHash's (the link's
  // list, as a browser takes it).
  std::vector<std::string> otherCertHashes;
  std::shared_ptr<ClientShared> shared;
  MacAddress mac{};
  // Set for an event-driven client: where the worker reports what happens.
  std::shared_ptr<worker::LinkEvents> events;
  // False: the first failed attempt or lost session ends the worker.
  bool retry = true;
  // Ask the relay for in-order delivery per flow (the "order" extension).
  bool order = true;
  // A shutdown request also cuts a connect or a back-off wait short, as a
  // socket's destroy() does; otherwise it waits for the next attempt.
  bool stopAtOnce = false;
  // How long a lost datagram is sent again; zero: the transport's default.
  std::chrono::milliseconds repairDeadline{0};
};

}  // namespace tolvane
