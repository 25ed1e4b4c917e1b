#pragma once
// What the worker does while one session with the relay is up: sends
// queued datagrams and heartbeats, dispatches received datagrams.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <random>

#include "napi_bindings/client_shared.h"
#include "protocol/reassembler.h"
#include "transport/webtransport.h"

namespace tolvane::protocol {

enum class SessionOutcome {
  Lost,     // the session failed: back off and reconnect
  Stopped,  // shutdown requested or the JavaScript side is gone: the worker ends
};

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{15'000};

// The worker-owned state a session works on; outlives every session.
struct SessionLinks {
  ClientShared& shared;
  OutboundReceiver& outbound;
  InboundSender& inbound;
};

// One session's state. Run once; the object keeps the connection and the
// partial frames until it is destroyed, so the supervisor decides when the
// connection is released.
class SessionLoop {
 public:
  SessionLoop(asio::any_io_executor executor, std::shared_ptr<transport::DatagramSession> session,
              SessionLinks links, std::chrono::steady_clock::duration heartbeatPeriod = kHeartbeatPeriod);
  ~SessionLoop();
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  asio::awaitable<SessionOutcome> run();

 private:
  struct Wakeup;
  enum class Source { Outbound, Heartbeat, Incoming };
  enum class Step { Continue, NotReady, Lost, Stopped };

  Step tryOutbound();
  Step tryHeartbeat();
  Step tryIncoming();
  void dispatch(Bytes datagram);
  asio::awaitable<void> waitForAnySource();
  asio::awaitable<void> waitForOutboundOrHeartbeat();
  asio::awaitable<void> waitForTimer(bool outboundBlocked);

  asio::any_io_executor executor_;
  std::shared_ptr<transport::DatagramSession> session_;
  SessionLinks links_;
  std::chrono::steady_clock::duration heartbeatPeriod_;
  std::chrono::steady_clock::time_point nextHeartbeat_;
  std::shared_ptr<Wakeup> wakeup_;
  Reassembler reassembler_;
  std::minstd_rand random_;
};

}  // namespace tolvane::protocol
