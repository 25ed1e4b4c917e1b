#pragma once
// The link worker: one detached thread per client with its own
// single-threaded runtime running the connection supervisor.
#include <memory>

#include "transport/webtransport.h"
#include "worker/client_link.h"

namespace tolvane::worker {

// The thread's body: builds the runtime and runs the supervisor on it until
// it completes. `transport` defaults to the QUIC implementation.
void runWorker(WorkerLaunch launch, std::shared_ptr<transport::ClientTransport> transport = nullptr);

// Starts runWorker on a new detached thread with a 2 MiB stack. Aborts the
// process with "failed to spawn thread" when the OS refuses the thread.
void spawnLinkWorker(WorkerLaunch launch);

}  // namespace tolvane::worker
