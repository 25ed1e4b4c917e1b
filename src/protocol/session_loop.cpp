#include "protocol/session_loop.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>

#include "common/logging.h"
#include "common/scope_exit.h"
#include "protocol/datagram.h"
#include "protocol/repair_group.h"

namespace tolvane::protocol {

// Lets the JavaScript thread wake the loop. The sender runs the hook under
// the queue lock after every push, on wake() and on release; it only flips
// a flag and, when the flag was clear, posts one drain of the queue to the
// loop's executor. While the transport is full the flag stays raised (the
// queue is not drained), so a shutdown request posts regardless.
struct SessionLoop::Wakeup {
  explicit Wakeup(const asio::any_io_executor& executor) : idleTimer(executor) {}
  std::atomic<bool> pending{true};  // the queue may hold items from before the session
  asio::steady_timer idleTimer;
  // The running loop; set and cleared on its executor, where the posted
  // drains run, so they never see a loop that has returned.
  SessionLoop* loop = nullptr;
};

SessionLoop::SessionLoop(asio::any_io_executor executor, std::shared_ptr<transport::DatagramSession> session,
                         SessionLinks links, std::chrono::steady_clock::duration heartbeatPeriod,
                         std::optional<RegisterRetry> registerRetry, Clock clock)
    : executor_(std::move(executor)),
      session_(std::move(session)),
      links_(links),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      heartbeatPeriod_(heartbeatPeriod),
      registerRetry_(std::move(registerRetry)),
      wakeup_(std::make_shared<Wakeup>(executor_)),
      random_(std::random_device{}()) {}

SessionLoop::~SessionLoop() {
  detach();
  // Partial frames die with the session.
  if (const auto pending = reassembler_.pendingFrames()) links_.status.incompleteFramesDropped(pending);
}

asio::awaitable<SessionOutcome> SessionLoop::run() {
  // Removed on every way out, so nothing reaches this loop once it is over.
  const ScopeExit detachOnExit([this] { detach(); });
  wakeup_->loop = this;
  links_.outbound.setWakeup([wakeup = wakeup_, executor = executor_, &status = links_.status] {
    if (!wakeup->pending.exchange(true) || status.shutdownRequested()) {
      asio::post(executor, [wakeup] {
        if (wakeup->loop) {
          wakeup->loop->drainPosted();
        } else {
          wakeup->idleTimer.cancel();
        }
      });
    }
  });
  // Datagrams are dispatched as the transport hands them over, and queued
  // frames sent as soon as the drain is posted: a frame and its answer
  // pass through without the loop below waking for either. It wakes for
  // its schedules, a full transport, the session's end and shutdown.
  session_->setArrivalHook([this] { dispatchArrivals(); });

  nextHeartbeat_ = clock_();
  if (registerRetry_) nextRegister_ = nextHeartbeat_ + registerRetryDelay(0, registerRetry_->unit);
  std::uniform_int_distribution<int> pickStart(0, kSources - 1);
  for (;;) {
    if (links_.status.shutdownRequested()) {
      logging::client().info("[WebTransport] Shutdown requested during connection");
      co_return SessionOutcome::Stopped;
    }
    if (drainEnded_ == Step::Lost) co_return SessionOutcome::Lost;
    if (drainEnded_ == Step::Stopped) co_return SessionOutcome::Stopped;
    // Exactly one ready source per pass, starting from a random one so that
    // no source can starve the others.
    const int start = pickStart(random_);
    Step step = Step::NotReady;
    for (int offset = 0; offset < kSources && step == Step::NotReady; ++offset) {
      switch (static_cast<Source>((start + offset) % kSources)) {
        case Source::Outbound: step = tryOutbound(); break;
        case Source::Heartbeat: step = tryHeartbeat(); break;
        case Source::Incoming: step = tryIncoming(); break;
        case Source::RegisterRetry: step = tryRegisterRetry(); break;
      }
    }
    switch (step) {
      case Step::Continue: break;
      case Step::NotReady: co_await waitForAnySource(); break;
      case Step::Lost: co_return SessionOutcome::Lost;
      case Step::Stopped: co_return SessionOutcome::Stopped;
    }
  }
}

SessionLoop::Step SessionLoop::tryOutbound() {
  // A full transport leaves the flag as it is: the queue still waits.
  if (!session_->canSendDatagram()) return Step::NotReady;
  if (!wakeup_->pending.exchange(false)) return Step::NotReady;
  // Items pushed while this drain runs are taken too; each one also raises
  // the flag again, which at worst costs one empty pass.
  Bytes item;
  for (;;) {
    if (!session_->canSendDatagram()) {
      // The rest stays queued, in order, until the transport has room.
      wakeup_->pending.store(true);
      return Step::Continue;
    }
    switch (links_.outbound.tryReceive(item)) {
      case TryReceive::Item:
        if (auto error = sendRepairable(*session_, item)) {
          logging::client().error("Failed to send datagram: {}", transport::describe(*error));
          return Step::Lost;
        }
        ++outboundSent_;
        break;
      case TryReceive::Empty:
        return Step::Continue;
      case TryReceive::Disconnected:
        logging::client().warn("[WebTransport] TX channel disconnected");
        return Step::Stopped;
    }
  }
}

void SessionLoop::detach() {
  links_.outbound.setWakeup({});
  session_->setArrivalHook({});
  wakeup_->loop = nullptr;
}

void SessionLoop::drainPosted() {
  auto wakeLoop = [this] { wakeup_->idleTimer.cancel(); };
  if (drainEnded_ != Step::NotReady || links_.status.shutdownRequested() || !session_->canSendDatagram()) {
    return wakeLoop();
  }
  const std::uint64_t sentBefore = outboundSent_;
  const Step step = tryOutbound();
  if (step == Step::Lost || step == Step::Stopped) {
    drainEnded_ = step;
    return wakeLoop();
  }
  // Nothing taken: a bare wake-up, which asks the loop to look at its
  // clock again. Still pending: the transport filled up, and the loop
  // waits for room.
  if (outboundSent_ == sentBefore || wakeup_->pending.load()) wakeLoop();
}

void SessionLoop::dispatchArrivals() {
  while (auto datagram = session_->tryReceiveDatagram()) dispatch(std::move(*datagram));
}

SessionLoop::Step SessionLoop::tryHeartbeat() {
  if (clock_() < nextHeartbeat_) return Step::NotReady;
  // Fixed schedule: ticks missed while busy follow one another until caught up.
  nextHeartbeat_ += heartbeatPeriod_;
  // Never destroyed: first made on a worker thread, its destructor would run
  // at exit before the exit handler that stops the workers still sending it.
  static const Bytes& kHeartbeat = *new Bytes(encodeHeartbeat());
  if (auto error = session_->sendDatagram(kHeartbeat)) {
    logging::client().warn("[WebTransport] Failed to send heartbeat: {}", transport::describe(*error));
    return Step::Lost;
  }
  logging::client().trace("[WebTransport] Heartbeat sent");
  return Step::Continue;
}

SessionLoop::Step SessionLoop::tryRegisterRetry() {
  if (!awaitingRelay() || clock_() < nextRegister_) return Step::NotReady;
  if (auto error = session_->sendDatagram(registerRetry_->datagram)) {
    logging::client().error("[WebTransport] Failed to send registration: {}", transport::describe(*error));
    return Step::Lost;
  }
  // Counted from this send, not from when it fell due: a busy loop never
  // sends two repeats back to back.
  nextRegister_ = clock_() + registerRetryDelay(++registerRetriesSent_, registerRetry_->unit);
  return Step::Continue;
}

SessionLoop::Step SessionLoop::tryIncoming() {
  if (auto datagram = session_->tryReceiveDatagram()) {
    dispatch(std::move(*datagram));
    return Step::Continue;
  }
  if (auto ended = session_->ended()) {
    logging::client().warn("[WebTransport] Connection lost: {}", ended->description);
    return Step::Lost;
  }
  return Step::NotReady;
}

void SessionLoop::dispatch(Bytes datagram) {
  const auto kind = datagramKind(datagram);
  if (!kind) return;
  switch (*kind) {
    case static_cast<std::uint8_t>(DatagramKind::Control): {
      // Whatever the relay says, it has heard this session's Register.
      relayHeard_ = true;
      const AssignedInfo info = parseAssigned(ByteView(datagram).subspan(1));
      if (!info.isAssigned) return;
      links_.status.assigned(info.address);
      return;
    }
    case static_cast<std::uint8_t>(DatagramKind::Frame):
      // The datagram's own buffer becomes the frame: a shift, no allocation.
      datagram.erase(datagram.begin());
      (void)links_.inbound.send(std::move(datagram));
      return;
    case static_cast<std::uint8_t>(DatagramKind::Chunk): {
      const std::uint64_t droppedBefore = reassembler_.droppedFrames();
      auto frame = reassembler_.acceptChunk(datagram);
      if (const auto dropped = reassembler_.droppedFrames() - droppedBefore) links_.status.incompleteFramesDropped(dropped);
      if (frame) (void)links_.inbound.send(std::move(*frame));  // receiver gone: nobody to deliver to
      return;
    }
    default:
      logging::client().warn("[WebTransport] Unknown message type: {}", static_cast<unsigned>(*kind));
      return;
  }
}

asio::awaitable<void> SessionLoop::waitForAnySource() {
  using namespace asio::experimental::awaitable_operators;
  // Abandoning waitReceivable() loses nothing: it only reports readiness.
  co_await (waitForOutboundOrHeartbeat() || session_->waitReceivable());
}

asio::awaitable<void> SessionLoop::waitForOutboundOrHeartbeat() {
  using namespace asio::experimental::awaitable_operators;
  if (wakeup_->pending.load() && !session_->canSendDatagram()) {
    // Queued items wait for room; the timer still brings the heartbeat and
    // a shutdown request's wake-up.
    co_await (session_->waitSendable() || waitForTimer(true));
    co_return;
  }
  co_await waitForTimer(false);
}

asio::awaitable<void> SessionLoop::waitForTimer(bool outboundBlocked) {
  // Checked right before the timer wait, with no suspension in between: a
  // wake-up that raced ahead is seen here, a later one cancels the wait.
  // While blocked the flag stays raised, so only a shutdown request counts.
  if (outboundBlocked ? links_.status.shutdownRequested() : wakeup_->pending.load()) co_return;
  auto wakeup = wakeup_;
  wakeup->idleTimer.expires_after(nextTimerDue() - clock_());
  co_await wakeup->idleTimer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

std::chrono::steady_clock::time_point SessionLoop::nextTimerDue() const {
  return awaitingRelay() ? std::min(nextHeartbeat_, nextRegister_) : nextHeartbeat_;
}

}  // namespace tolvane::protocol
