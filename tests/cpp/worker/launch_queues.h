#pragma once
// A worker's launch record as the client object makes it: both queues
// made, the worker's ends in the record and the JavaScript thread's ends
// handed to the test.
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

}  // namespace tolvane::testing
