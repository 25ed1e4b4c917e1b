#include "worker/live_workers.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace tolvane::worker {
namespace {

// Long enough for a worker to unwind its runtime, short enough that an exit
// never hangs on a worker stuck in a blocking call (a name lookup).
constexpr std::chrono::seconds kExitWait{1};

struct LiveWorkers {
  std::mutex mutex;
  std::condition_variable finished;
  std::unordered_set<asio::io_context*> runtimes;
  std::size_t alive = 0;
  bool exiting = false;
};

LiveWorkers& liveWorkers() {
  static auto* instance = new LiveWorkers();  // never destroyed: used while the process exits
  return *instance;
}

void stopWorkersAtExit() {
  auto& live = liveWorkers();
  std::unique_lock lock(live.mutex);
  live.exiting = true;
  for (auto* runtime : live.runtimes) runtime->stop();
  live.finished.wait_for(lock, kExitWait, [&] { return live.alive == 0; });
}

}  // namespace

bool enterLiveWorkers(asio::io_context& runtime) {
  static std::once_flag installed;
  // Registered after the libraries were loaded, so it runs before their
  // destructors.
  std::call_once(installed, [] { std::atexit(stopWorkersAtExit); });
  auto& live = liveWorkers();
  std::lock_guard lock(live.mutex);
  if (live.exiting) return false;
  live.runtimes.insert(&runtime);
  ++live.alive;
  return true;
}

void leaveLiveWorkers(asio::io_context& runtime) {
  auto& live = liveWorkers();
  std::lock_guard lock(live.mutex);
  live.runtimes.erase(&runtime);
}

void finishLiveWorker() {
  auto& live = liveWorkers();
  std::lock_guard lock(live.mutex);
  --live.alive;
  live.finished.notify_all();
}

}  // namespace tolvane::worker
