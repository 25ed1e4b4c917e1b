#pragma once
// Worker threads are detached, so when the process exits they may still be
// running while the libraries they use are torn down (GnuTLS frees its
// ASN.1 tables in a library destructor; a worker in the middle of a
// handshake then crashes the exiting process). An exit handler stops every
// live worker's runtime and waits briefly for the workers to finish first.
#include <asio/io_context.hpp>

namespace tolvane::worker {

// Registers a worker's runtime; false once the process is exiting, and the
// worker should not start.
bool enterLiveWorkers(asio::io_context& runtime);

// Unregisters the runtime: call before destroying it.
void leaveLiveWorkers(asio::io_context& runtime);

// The worker is done with every library (its runtime is destroyed).
void finishLiveWorker();

}  // namespace tolvane::worker
