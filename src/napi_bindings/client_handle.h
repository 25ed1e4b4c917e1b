#pragma once
// The native record attached to each WebTransportClient object: the
// JavaScript thread's ends of both queues and what send() needs.
#include <cstdint>
#include <memory>
#include <mutex>

#include "worker/client_link.h"

namespace tolvane::napi {

struct ClientHandle {
  OutboundSender outbound;
  InboundReceiver inbound;
  std::shared_ptr<ClientShared> shared;
  // Id of the next chunked frame; the lock keeps one frame's chunks
  // together in the queue. Used on the JavaScript thread only.
  std::uint16_t chunkCounter = 0;
  std::mutex chunkCounterMutex;
  MacAddress mac{};
};

}  // namespace tolvane::napi
