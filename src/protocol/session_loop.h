#pragma once
// What the worker does while one session with the relay is up: sends
// queued datagrams, heartbeats and, until the relay answers, repeated
// Registers; dispatches received datagrams.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "common/bytes.h"
#include "common/channel.h"
#include "protocol/reassembler.h"
#include "protocol/register_retry.h"
#include "protocol/session_status.h"
#include "transport/webtransport.h"

namespace tolvane::protocol {

enum class SessionOutcome {
  Lost,     // the session failed: back off and reconnect
  Stopped,  // shutdown requested or the JavaScript side is gone: the worker ends
};

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{15'000};

// The worker-owned state a session works on; outlives the SessionLoop.
struct SessionLinks {
  SessionStatus& status;
  Receiver<Bytes>& outbound;  // framed datagram payloads to send
  Sender<Bytes>& inbound;     // whole received frames
};

// One session's state. Run once; the object keeps the connection and the
// partial frames until it is destroyed, so the supervisor decides when the
// connection is released. With `registerRetry` the loop repeats Register
// until the first Control datagram arrives from the relay.
class SessionLoop {
 public:
  // Where the schedules read the time; empty means the steady clock. A
  // simulated clock needs a wake-up (wake() on the outbound queue's sender) to be noticed.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  SessionLoop(asio::any_io_executor executor, std::shared_ptr<transport::DatagramSession> session,
              SessionLinks links, std::chrono::steady_clock::duration heartbeatPeriod = kHeartbeatPeriod,
              std::optional<RegisterRetry> registerRetry = std::nullopt, Clock clock = {});
  ~SessionLoop();
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  asio::awaitable<SessionOutcome> run();

 private:
  struct Wakeup;
  enum class Source { Outbound, Heartbeat, Incoming, RegisterRetry };
  static constexpr int kSources = 4;
  enum class Step { Continue, NotReady, Lost, Stopped };

  Step tryOutbound();
  // Stops the JavaScript side's wake-ups and the transport's arrival hook
  // from reaching this loop.
  void detach();
  // Runs the drain the JavaScript side posted; wakes the loop when it
  // cannot finish it.
  void drainPosted();
  void dispatchArrivals();
  Step tryHeartbeat();
  Step tryIncoming();
  Step tryRegisterRetry();
  bool awaitingRelay() const { return registerRetry_.has_value() && !relayHeard_; }
  std::chrono::steady_clock::time_point nextTimerDue() const;
  void dispatch(Bytes datagram);
  asio::awaitable<void> waitForAnySource();
  asio::awaitable<void> waitForOutboundOrHeartbeat();
  asio::awaitable<void> waitForTimer(bool outboundBlocked);

  asio::any_io_executor executor_;
  std::shared_ptr<transport::DatagramSession> session_;
  SessionLinks links_;
  Clock clock_;
  std::chrono::steady_clock::duration heartbeatPeriod_;
  std::chrono::steady_clock::time_point nextHeartbeat_;
  std::optional<RegisterRetry> registerRetry_;
  std::size_t registerRetriesSent_ = 0;
  std::chrono::steady_clock::time_point nextRegister_;
  bool relayHeard_ = false;  // a Control datagram has arrived in this session
  std::shared_ptr<Wakeup> wakeup_;
  std::uint64_t outboundSent_ = 0;  // queued datagrams handed to the session
  // Lost or Stopped once a posted drain ended the session; the loop returns it.
  Step drainEnded_ = Step::NotReady;
  Reassembler reassembler_;
  std::minstd_rand random_;
};

}  // namespace tolvane::protocol
