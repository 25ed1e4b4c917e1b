#include "worker/run_worker.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "worker/worker_runtime.h"

namespace tolvane::worker {

void runWorker(WorkerLaunch launch, std::shared_ptr<transport::ClientTransport> transport) {
  if (!transport) transport = transport::makeQuicTransport();
  runWorkerRuntime(std::move(launch), std::move(transport));
}

void spawnLinkWorker(WorkerLaunch launch) {
  auto* owned = new WorkerLaunch(std::move(launch));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<WorkerLaunch> mine(static_cast<WorkerLaunch*>(arg));
        runWorker(std::move(*mine));
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", std::strerror(rc));
    std::abort();
  }
  // A new thread is queued on its creator's processor and may wait there for
  // a scheduler tick (milliseconds) while JavaScript keeps that processor
  // busy, e.g. polling status() from a setImmediate loop. Yielding once lets
  // it start now; once it sleeps on the network, its wake-ups go to an idle
  // processor.
  sched_yield();
}

}  // namespace tolvane::worker
