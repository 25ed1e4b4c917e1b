#include "worker/connection_supervisor.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "common/logging.h"
#include "common/scope_exit.h"
#include "protocol/datagram.h"
#include "worker/endpoint.h"
#include "common/url_redaction.h"
#include "worker/observed_session.h"

namespace tolvane::worker {

// shownUrl_ is computed from launch_, not from the moved-from parameter, so launch_ must be
// declared before it.
ConnectionSupervisor::ConnectionSupervisor(WorkerLaunch launch, std::shared_ptr<transport::ClientTransport> transport,
                                           SupervisorTiming timing)
    : launch_(std::move(launch)),
      transport_(std::move(transport)),
      timing_(timing),
      shownUrl_(redactUrl(launch_.url)) {}

asio::awaitable<void> ConnectionSupervisor::run() {
  const ScopeExit releaseOnExit([this] { releaseLaunch(); });

  auto& log = logging::client();
  const auto pinned = decodeCertHashes(launch_.certHash, launch_.otherCertHashes);
  if (!pinned) co_return;

  ClientShared& shared = *launch_.shared;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backOffTimer(executor);
  stopWake_ = std::make_shared<StopWake>(executor);
  std::uint64_t reconnectDelay = kFirstReconnectDelay;
  std::uint64_t lastWaitedDelay = 0;
  for (;;) {
    if (shared.shutdownRequested.load()) {
      log.info("[WebTransport] Shutdown requested, exiting");
      co_return;
    }
    // Without this the worker of a collected object would retry an
    // unreachable relay forever.
    if (!launch_.outbound.senderAlive()) {
      log.warn("[WebTransport] TX channel disconnected");
      co_return;
    }
    const std::uint32_t attemptNumber = shared.connectionAttempts.fetch_add(1) + 1;
    if (attemptNumber <= 1) {
      log.info("[WebTransport] Starting connection to {}...", shownUrl_);
    } else {
      log.info("[WebTransport] Reconnection attempt {} (delay was {}s)...", attemptNumber, lastWaitedDelay);
    }
    shared.registered.exchange(false);
    shared.connected.exchange(false);
    if (auto* events = launch_.events.get()) events->attemptStarted(attemptNumber, framesSoFar());

    AttemptState state{.status = ClientStatus(shared, launch_.events.get(), &launch_.inbound)};
    if (co_await attempt(*pinned, reconnectDelay, state) == AttemptEnd::Finish) co_return;
    if (!launch_.retry) {
      // Released before the worker ends, as after any attempt.
      state.session.reset();
      state.connection.reset();
      state.endpoint.reset();
      co_return;
    }

    co_await backOff(backOffTimer, timing_.backOffUnit * reconnectDelay);
    lastWaitedDelay = reconnectDelay;
    reconnectDelay = std::min(2 * reconnectDelay, kMaxReconnectDelay);
    state.session.reset();
    state.connection.reset();
    state.endpoint.reset();
  }
}

asio::awaitable<ConnectionSupervisor::AttemptEnd> ConnectionSupervisor::attempt(const PinnedDigests& pinned,
                                                                               std::uint64_t& reconnectDelay,
                                                                               AttemptState& state) {
  auto& log = logging::client();
  ClientShared& shared = *launch_.shared;
  const auto executor = co_await asio::this_coro::executor;

  auto provisioned = provisionEndpoint(*transport_, executor, pinned, {launch_.repairDeadline, launch_.order});
  if (auto* error = std::get_if<std::error_code>(&provisioned)) {
    log.error("[WebTransport] Failed to provision endpoint: {}", error->message());
    report(kErrEndpoint, error->message());
    co_return AttemptEnd::BackOff;
  }
  state.endpoint = std::get<std::shared_ptr<transport::ClientEndpoint>>(std::move(provisioned));

  log.info("[WebTransport] Connecting to {}...", shownUrl_);
  std::optional<Dialled> dialled = co_await dial(state.endpoint);
  if (!dialled) {
    log.info("[WebTransport] Shutdown requested, exiting");
    leftWorkBehind_ = true;
    state.endpoint.reset();
    co_return AttemptEnd::Finish;
  }
  Dialled& connected = *dialled;
  if (auto* failed = std::get_if<transport::ConnectFailed>(&connected)) {
    log.error("[WebTransport] Connection failed: {}", failed->description);
    const auto failure = classifyConnectFailure(failed->description);
    report(failure.code, failed->description, failure.permanent);
    co_return AttemptEnd::BackOff;
  }
  state.connection = std::get<std::shared_ptr<transport::DatagramSession>>(std::move(connected));
  if (auto* events = launch_.events.get()) {
    events->sessionUp();
    state.connection = std::make_shared<ObservedSession>(std::move(state.connection), events->counters);
  }
  reconnectDelay = kFirstReconnectDelay;
  shared.connected.exchange(true);

  Bytes registration = protocol::encodeRegister(launch_.mac);
  if (auto error = state.connection->sendDatagram(registration)) {
    log.error("[WebTransport] Failed to send registration: {}", transport::describe(*error));
    shared.connected.exchange(false);
    report(kErrRegister, transport::describe(*error));
    co_return AttemptEnd::BackOff;
  }

  state.session = std::make_unique<protocol::SessionLoop>(
      executor, state.connection, protocol::SessionLinks{state.status, launch_.outbound, launch_.inbound},
      timing_.heartbeatPeriod, protocol::RegisterRetry{std::move(registration), timing_.registerRetryUnit});
  if (co_await state.session->run() == protocol::SessionOutcome::Stopped) {
    state.session.reset();
    state.connection.reset();
    state.endpoint.reset();
    co_return AttemptEnd::Finish;
  }
  shared.connected.exchange(false);
  if (auto* events = launch_.events.get()) {
    const auto ended = state.connection->ended();
    events->sessionEnded(ended ? ended->description : std::string("session lost"), framesSoFar());
  }
  if (!launch_.retry) co_return AttemptEnd::BackOff;  // the caller ends the worker
  log.info("[WebTransport] Scheduling reconnection in {}s...", reconnectDelay);
  co_return AttemptEnd::BackOff;
}

asio::awaitable<std::optional<ConnectionSupervisor::Dialled>> ConnectionSupervisor::dial(
    const std::shared_ptr<transport::ClientEndpoint>& endpoint) {
  auto connect = [](std::shared_ptr<transport::ClientEndpoint> endpoint, std::string url) -> asio::awaitable<Dialled> {
    try {
      co_return co_await endpoint->connect(std::move(url));
    } catch (const std::exception& e) {
      co_return transport::ConnectFailed{e.what()};
    }
  };
  if (!launch_.stopAtOnce) co_return co_await connect(endpoint, launch_.url);

  // The connect runs beside the wait, so that a shutdown request can end
  // the wait without waiting for a handshake to time out; the runtime is
  // then stopped, which frees the abandoned connect.
  watchForStop();
  auto outcome = std::make_shared<std::optional<Dialled>>();
  stopWake_->timer.expires_at(std::chrono::steady_clock::time_point::max());
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](auto connect, std::shared_ptr<transport::ClientEndpoint> endpoint, std::string url,
         std::shared_ptr<std::optional<Dialled>> outcome, std::shared_ptr<StopWake> wake) -> asio::awaitable<void> {
        *outcome = co_await connect(std::move(endpoint), std::move(url));
        wake->timer.cancel();
      }(connect, endpoint, launch_.url, outcome, stopWake_),
      asio::detached);
  // Nothing else runs on this thread between the checks and the wait, so
  // neither wake-up can be missed.
  while (!*outcome && !launch_.shared->shutdownRequested.load()) {
    co_await stopWake_->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  co_return std::move(*outcome);
}

asio::awaitable<void> ConnectionSupervisor::backOff(asio::steady_timer& timer,
                                                    std::chrono::steady_clock::duration delay) {
  if (!launch_.stopAtOnce) {
    timer.expires_after(delay);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return;
  }
  watchForStop();
  if (launch_.shared->shutdownRequested.load()) co_return;
  stopWake_->timer.expires_after(delay);
  co_await stopWake_->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

void ConnectionSupervisor::watchForStop() {
  // Replaced by the session loop's own wake-up while a session runs, and
  // removed when the worker releases the queue.
  launch_.outbound.setWakeup([wake = stopWake_, shared = launch_.shared] {
    if (shared->shutdownRequested.load()) {
      asio::post(wake->timer.get_executor(), [wake] { wake->timer.cancel(); });
    }
  });
}

void ConnectionSupervisor::report(const char* code, const std::string& description, bool permanent) {
  if (auto* events = launch_.events.get()) events->failed(code, description, framesSoFar(), permanent);
}

// The inbound queue lasts across attempts, so this count is not restarted for a new session.
std::uint64_t ConnectionSupervisor::framesSoFar() const { return launch_.inbound.pushedCount(); }

void ConnectionSupervisor::releaseLaunch() {
  launch_.outbound.release();
  // Its timer belongs to the runtime, which may be gone before the
  // supervisor is (the worker and the tests end the runtime first).
  stopWake_.reset();
  launch_.inbound.release();
  launch_.certHash.reset();
  launch_.shared.reset();
}

}  // namespace tolvane::worker
