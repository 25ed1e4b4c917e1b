#pragma once
// The JavaScript thread's end of one link, shared by both modules: its ends
// of the two queues, the state it shares with the link worker, its MAC
// address, and the chunk counter that numbers its outgoing frames.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "worker/client_link.h"

namespace tolvane::napi {

struct LinkEnd {
  OutboundSender outbound;
  InboundReceiver inbound;
  std::shared_ptr<ClientShared> shared;
  MacAddress mac{};
  // Id of the next chunked frame; the lock keeps one frame's chunks
  // together in the queue.
  std::uint16_t chunkCounter = 0;
  std::mutex chunkCounterMutex;
  // Where this end's Error records go instead of standard error, as its
  // worker's go (true: taken); unset, they are logged as any other.
  std::function<bool(std::string_view message)> divertErrors;
};

// Makes the queues and the shared state of `end` and logs the new link;
// without `givenMac`, derives one from the URL, the clock and the process.
// Returns the worker's halves: the caller adds how the worker behaves and
// starts it with worker::spawnLinkWorker.
WorkerLaunch openLinkEnd(LinkEnd& end, std::string url, std::optional<std::string> certHash,
                         std::optional<MacAddress> givenMac);

// Queues every datagram of `frame` or none. False, with an Error record,
// for a frame too large to chunk or an unusable counter lock; false without
// one once the worker has ended or while a full backlog waits.
bool queueFrame(LinkEnd& end, ByteView frame);

// Asks the worker to stop, and wakes it should it be waiting for traffic.
void requestStop(LinkEnd& end);

}  // namespace tolvane::napi
