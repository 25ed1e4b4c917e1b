#pragma once
// The worker's top-level task: connect, register, run a session, back off
// and reconnect, until shutdown or the JavaScript side is gone.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "protocol/session_loop.h"
#include "transport/webtransport.h"
#include "worker/cert_hash.h"
#include "worker/client_link.h"
#include "worker/client_status.h"

namespace tolvane::worker {

inline constexpr std::uint64_t kFirstReconnectDelay = 2;
inline constexpr std::uint64_t kMaxReconnectDelay = 30;

struct SupervisorTiming {
  // Length of one back-off "second"; tests shrink it, logs still count seconds.
  std::chrono::steady_clock::duration backOffUnit = std::chrono::seconds(1);
  std::chrono::steady_clock::duration heartbeatPeriod = protocol::kHeartbeatPeriod;
  // One step of the schedule that repeats Register until the relay answers.
  std::chrono::steady_clock::duration registerRetryUnit = protocol::kRegisterRetryUnit;
};

class ConnectionSupervisor {
 public:
  ConnectionSupervisor(WorkerLaunch launch, std::shared_ptr<transport::ClientTransport> transport,
                       SupervisorTiming timing = {});

  // Completes when the worker is to end.
  asio::awaitable<void> run();

  // A shutdown cut a connect short: that connect is still on the runtime,
  // which must then be stopped rather than run until the connect ends.
  bool leftWorkBehind() const { return leftWorkBehind_; }

 private:
  // What one attempt built; kept through the back-off wait, then released
  // in member order reversed: session state, connection, endpoint, and
  // last the status the session reports to.
  struct AttemptState {
    ClientStatus status;
    std::shared_ptr<transport::ClientEndpoint> endpoint;
    std::shared_ptr<transport::DatagramSession> connection;
    std::unique_ptr<protocol::SessionLoop> session;
  };
  enum class AttemptEnd { BackOff, Finish };
  using Dialled = std::variant<std::shared_ptr<transport::DatagramSession>, transport::ConnectFailed>;
  // Woken from the JavaScript thread (through the outbound queue's wake-up)
  // when a shutdown is requested; shared with that wake-up, which may still
  // be queued on the runtime after the wait it was meant for.
  struct StopWake {
    explicit StopWake(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
  };

  asio::awaitable<AttemptEnd> attempt(const PinnedDigests& pinned, std::uint64_t& reconnectDelay,
                                      AttemptState& state);
  // The connect, or with stopAtOnce the connect raced against a shutdown
  // request: nullopt when the request came first.
  asio::awaitable<std::optional<Dialled>> dial(const std::shared_ptr<transport::ClientEndpoint>& endpoint);
  asio::awaitable<void> backOff(asio::steady_timer& timer, std::chrono::steady_clock::duration delay);
  void watchForStop();
  void releaseLaunch();
  // For an event-driven client: a failure as news, placed after the frames
  // received so far.
  void report(const char* code, const std::string& description, bool permanent = false);
  std::uint64_t framesSoFar() const;

  WorkerLaunch launch_;
  std::shared_ptr<transport::ClientTransport> transport_;
  SupervisorTiming timing_;
  std::string shownUrl_;  // the URL as log records show it
  std::shared_ptr<StopWake> stopWake_;
  bool leftWorkBehind_ = false;
};

}  // namespace tolvane::worker
