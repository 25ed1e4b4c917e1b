#pragma once
// The body of a link worker thread, with the transport and timing given.
#include <memory>

#include "transport/webtransport.h"
#include "worker/client_link.h"
#include "worker/connection_supervisor.h"

namespace tolvane::worker {

// Runs the supervisor on a private single-threaded io_context until it
// completes, then destroys the context so that transport tasks still
// registered with it are cancelled and freed. Returns false (after writing
// a report to stderr) when the context cannot be created.
bool runWorkerRuntime(WorkerLaunch launch, std::shared_ptr<transport::ClientTransport> transport,
                      SupervisorTiming timing = {});

}  // namespace tolvane::worker
