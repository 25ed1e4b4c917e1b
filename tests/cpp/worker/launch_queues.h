#pragma once
// A worker's launch record as the client object makes it: both queues
// made, the worker's ends in the record and the JavaScript thread's ends
// handed to the test.
#include <memory>
#include <string>

#include "worker/client_link.h"

namespace tolvane::testing {

inline void makeLaunchQueues(WorkerLaunch& launch, OutboundSender& outboundTx, InboundReceiver& inboundRx) {
  auto [outTx, outRx] = makeChannel<Bytes>();
  outboundTx = std::move(outTx);
  launch.outbound = std::move(outRx);
  auto [inTx, inRx] = makeChannel<Bytes>();
  launch.inbound = std::move(inTx);
  inboundRx = std::move(inRx);
}

// The launch record for `url` with its queues and shared record made, and
// the JavaScript thread's ends kept beside it.
struct ClientLaunch {
  explicit ClientLaunch(std::string url) {
    makeLaunchQueues(launch, outboundTx, inboundRx);
    launch.url = std::move(url);
    launch.shared = shared;
  }
  std::shared_ptr<ClientShared> shared = std::make_shared<ClientShared>();
  WorkerLaunch launch;
  OutboundSender outboundTx;
  InboundReceiver inboundRx;
};

}  // namespace tolvane::testing
