#include "worker/worker_runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "common/logging.h"
#include "common/scope_exit.h"
#include "common/spin_run.h"
#include "worker/live_workers.h"

namespace tolvane::worker {
namespace {

constexpr std::chrono::microseconds kDefaultSpinWindow{100};
constexpr long kMaxSpinWindowUs = 1000;

// TOLVANE_SPIN_US: the window in microseconds (0 never polls); anything
// unreadable or out of range keeps the default.
std::chrono::microseconds spinWindow() {
  const char* text = std::getenv("TOLVANE_SPIN_US");
  if (!text || !*text) return kDefaultSpinWindow;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > kMaxSpinWindowUs) return kDefaultSpinWindow;
  return std::chrono::microseconds(value);
}

std::string_view logLevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warn";
    default: return "error";
  }
}

}  // namespace

bool runWorkerRuntime(WorkerLaunch launch, std::shared_ptr<transport::ClientTransport> transport,
                      SupervisorTiming timing) {
  // Reported last, on every way out: the runtime and all it held are gone.
  const ScopeExit reportClosed([events = launch.events] {
    if (events) events->closed();
  });
  // Ended before the last news: nothing of this thread is diverted after it.
  const ScopeExit endDiversion([] { logging::divertThisThread({}); });
  if (auto events = launch.events) {
    logging::divertThisThread([events](spdlog::level::level_enum level, std::string_view message) {
      return events->divertLog(logLevelName(level), message);
    });
  }
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);  // one thread: no locking inside the worker
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane link worker: cannot create its runtime: %s\n", e.what());
    return false;
  }
  if (!enterLiveWorkers(*runtime)) return true;  // the process is exiting
  {
    auto supervisor = std::make_shared<ConnectionSupervisor>(std::move(launch), std::move(transport), timing);
    asio::co_spawn(*runtime, supervisor->run(), [supervisor, &runtime](std::exception_ptr failure) {
      // What the supervisor abandoned is freed with the runtime below.
      if (supervisor->leftWorkBehind()) runtime->stop();
      if (!failure) return;
      // A fault in the worker must not take the host process down with it.
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        logging::client().error("[WebTransport] Worker failed: {}", e.what());
      } catch (...) {
        logging::client().error("[WebTransport] Worker failed");
      }
    });
  }
  // A quick exchange (a frame answered within a few tens of microseconds)
  // is served without the worker falling asleep between its halves.
  static const auto window = spinWindow();
  if (window.count() > 0) {
    runWithAdaptiveSpin(*runtime, window);
  } else {
    runtime->run();
  }
  leaveLiveWorkers(*runtime);
  runtime.reset();
  finishLiveWorker();
  return true;
}

}  // namespace tolvane::worker
