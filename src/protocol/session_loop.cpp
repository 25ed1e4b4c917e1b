#include "protocol/session_loop.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <random>
#include <utility>
#include <variant>

#include "common/logging.h"
#include "common/scope_exit.h"
#include "protocol/chunk_header.h"
#include "protocol/datagram.h"
#include "protocol/flow_key.h"
#include "protocol/ordered_datagram.h"
#include "protocol/repair_group.h"

namespace tolvane::protocol {

namespace {

// Read in place, with `co_await asio::this_coro::cancellation_state`: once
// the race is decided, co_await on any further awaitable throws in the losers.
bool raceDecided(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The client's fair queue: its byte bound lies beyond what the outbound
// queue's refusal (4,096 datagrams of at most about 1,200 bytes) lets in,
// so callers meet that refusal, never a silent drop at this bound.
FairQueueLimits outgoingLimits() {
  FairQueueLimits limits;
  limits.maxBytes = 8 * 1024 * 1024;
  return limits;
}

std::uint64_t freshSeed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace

// Lets the JavaScript thread wake the loop. The sender runs the hook under
// the queue lock after every push, on wake() and on release; it only flips
// a flag and, when the flag was clear, posts one drain of the queue to the
// loop's executor. Every drain takes the whole queue into the fair queue,
// full transport or not, and clears the flag; a shutdown request posts
// regardless of it.
struct SessionLoop::Wakeup {
  std::atomic<bool> pending{true};  // the queue may hold items from before the session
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
      clockInjected_(static_cast<bool>(clock)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      heartbeatPeriod_(heartbeatPeriod),
      heartbeatTimer_(executor_),
      registerRetry_(std::move(registerRetry)),
      registerTimer_(executor_),
      wakeup_(std::make_shared<Wakeup>()),
      stalled_(executor_),
      attention_(executor_),
      reorderTimer_(executor_),
      outgoing_(outgoingLimits()),
      flowSeed_(freshSeed()) {
  if (session_->extensionAgreed(kOrderExtension)) {
    stamper_ = std::make_unique<OrderStamper>(std::random_device{}() * 0x9E3779B97F4A7C15ULL ^ std::random_device{}());
    reorder_ = std::make_unique<ReorderBuffer>();
  }
}

SessionLoop::~SessionLoop() {
  detach();
  returnUnsent();
  // Partial frames die with the session.
  if (const auto pending = reassembler_.pendingFrames()) links_.status.incompleteFramesDropped(pending);
  if (reorder_ && reorder_->heldFrames() != 0) {
    // Whole frames that waited for a gap go on: nothing will fill it now.
    const ReorderCounters before = reorder_->counters();
    reorder_->releaseAll(released_);
    handOnReleased(before);
  }
}

asio::awaitable<SessionOutcome> SessionLoop::run() {
  using namespace asio::experimental::awaitable_operators;
  // Removed on every way out, so nothing reaches this loop once it is over;
  // the frames not handed to the transport go back to the outbound queue,
  // as if never taken, for the next session.
  const ScopeExit detachOnExit([this] {
    detach();
    returnUnsent();
  });
  wakeup_->loop = this;
  links_.outbound.setWakeup([wakeup = wakeup_, executor = executor_, &status = links_.status] {
    if (!wakeup->pending.exchange(true) || status.shutdownRequested()) {
      asio::post(executor, [wakeup] {
        if (wakeup->loop) wakeup->loop->drainPosted();
      });
    }
  });
  links_.status.orderAgreed(reorder_ != nullptr);
  nextHeartbeat_ = clock_();
  if (registerRetry_) nextRegister_ = nextHeartbeat_ + registerRetryDelay(0, registerRetry_->unit);
  if (!links_.status.shutdownRequested()) drainEnded_ = drainOutbound();  // queued before the session
  for (;;) {
    if (links_.status.shutdownRequested()) {
      logging::client().info("[WebTransport] Shutdown requested during connection");
      co_return SessionOutcome::Stopped;
    }
    if (drainEnded_) co_return *drainEnded_;
    // Started in this order: a schedule that is due sends before the
    // session's receive wait begins. A frame and its answer pass through
    // the callbacks without any of these waking for either.
    const auto finished = co_await (failing(&SessionLoop::heartbeats) || failing(&SessionLoop::registerRepeats) ||
                                    failing(&SessionLoop::sendOnceRoomReturns) || failing(&SessionLoop::attention) ||
                                    failing(&SessionLoop::heldFramesDue) || failing(&SessionLoop::arrivalsUntilEnd));
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    // Empty: a bare wake-up; every wait starts afresh from the clock.
    if (const Finish outcome = std::visit([](const Finish& f) { return f; }, finished)) co_return *outcome;
  }
}

asio::awaitable<SessionLoop::Finish> SessionLoop::failing(Branch branch) {
  // Every branch starts from the executor, in order, after the race is
  // set up: none finishes while the others are still being started.
  co_await asio::post(executor_, asio::use_awaitable);
  // Decided meanwhile: a branch not started has nothing to give up.
  if (raceDecided(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
  std::exception_ptr failure;
  try {
    const Finish finish = co_await (this->*branch)();
    co_return finish;
  } catch (...) {
    failure = std::current_exception();
  }
  failure_ = failure;
  co_return SessionOutcome::Lost;
}

asio::awaitable<SessionLoop::Finish> SessionLoop::heartbeats() {
  // Never destroyed: first made on a worker thread, its destructor would run
  // at exit before the exit handler that stops the workers still sending it.
  static const Bytes& kHeartbeat = *new Bytes(encodeHeartbeat());
  for (;;) {
    // Fixed schedule: ticks missed while busy follow one another until caught up.
    while (clock_() >= nextHeartbeat_) {
      nextHeartbeat_ += heartbeatPeriod_;
      if (auto error = session_->sendDatagram(kHeartbeat)) {
        logging::client().warn("[WebTransport] Failed to send heartbeat: {}", transport::describe(*error));
        co_return SessionOutcome::Lost;
      }
      logging::client().trace("[WebTransport] Heartbeat sent");
    }
    if (!co_await sleepUntil(heartbeatTimer_, nextHeartbeat_)) co_return std::nullopt;
  }
}

asio::awaitable<SessionLoop::Finish> SessionLoop::registerRepeats() {
  for (;;) {
    if (awaitingRelay() && clock_() >= nextRegister_) {
      if (auto error = session_->sendDatagram(registerRetry_->datagram)) {
        logging::client().error("[WebTransport] Failed to send registration: {}", transport::describe(*error));
        co_return SessionOutcome::Lost;
      }
      // Counted from this send, not from when it fell due: a busy loop never
      // sends two repeats back to back.
      nextRegister_ = clock_() + registerRetryDelay(++registerRetriesSent_, registerRetry_->unit);
    }
    // Once the relay is heard this sleeps for good.
    const auto due = awaitingRelay() ? std::optional(nextRegister_) : std::nullopt;
    if (!co_await sleepUntil(registerTimer_, due)) co_return std::nullopt;
  }
}

asio::awaitable<SessionLoop::Finish> SessionLoop::sendOnceRoomReturns() {
  for (;;) {
    if (outboundStalled_) {
      co_await session_->waitSendable();
    } else {
      co_await stalled_.wait();
    }
    if (raceDecided(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
    if (outboundStalled_ && session_->canSendDatagram()) {
      outboundStalled_ = false;
      if (Finish outcome = drainOutbound()) co_return outcome;
    }
  }
}

asio::awaitable<SessionLoop::Finish> SessionLoop::attention() {
  // The flag keeps a wake-up that came while the race was being set up.
  while (!attentionWanted_) {
    co_await attention_.wait();
    if (raceDecided(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
  }
  attentionWanted_ = false;
  const Finish finish = drainEnded_;
  co_return finish;
}

asio::awaitable<SessionLoop::Finish> SessionLoop::arrivalsUntilEnd() {
  const auto ended = co_await transport::receiveEach(*session_, [this](Bytes&& datagram) { dispatch(std::move(datagram)); });
  if (!ended) co_return std::nullopt;
  logging::client().warn("[WebTransport] Connection lost: {}", ended->description);
  co_return SessionOutcome::Lost;
}

asio::awaitable<SessionLoop::Finish> SessionLoop::heldFramesDue() {
  for (;;) {
    if (reorder_) {
      const ReorderCounters before = reorder_->counters();
      reorder_->releaseDue(clock_(), released_);
      handOnReleased(before);
    }
    // takeInOrder() cancels the timer when a frame comes due sooner.
    reorderDue_ = reorder_ ? reorder_->nextDue() : std::nullopt;
    if (!co_await sleepUntil(reorderTimer_, reorderDue_)) co_return std::nullopt;
  }
}

asio::awaitable<bool> SessionLoop::sleepUntil(asio::steady_timer& timer,
                                              std::optional<std::chrono::steady_clock::time_point> due) {
  // The wait is measured on the steady clock; a simulated clock is looked
  // at again after every wake-up, which restarts the race.
  if (due) {
    timer.expires_after(*due - clock_());
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !raceDecided(co_await asio::this_coro::cancellation_state);
}

SessionLoop::Finish SessionLoop::drainOutbound() {
  const auto now = clock_();
  if (!outboundClosed_ && wakeup_->pending.exchange(false)) {
    // Everything queued, at once: its time in the fair queue starts now.
    // Items pushed meanwhile raise the flag again, which at worst costs
    // one empty drain.
    TryReceive result;
    while ((result = links_.outbound.drainInto(taken_)) == TryReceive::Item) {
      for (Bytes& item : taken_) queueOutgoing(std::move(item), now);
      taken_.clear();
    }
    outboundClosed_ = result == TryReceive::Disconnected;
  }
  while (session_->canSendDatagram()) {
    auto frame = outgoing_.pop(now);
    if (!frame) break;
    for (const Bytes& item : *frame) {
      if (auto error = sendQueued(item)) {
        // The frame goes with its failed datagram: the rest of it could
        // not be rebuilt.
        logging::client().error("Failed to send datagram: {}", transport::describe(*error));
        return SessionOutcome::Lost;
      }
      ++outboundSent_;
    }
  }
  reportQueues();
  if (outboundClosed_ && outgoing_.empty()) {
    // Everything the JavaScript side queued has gone out, or been trimmed.
    logging::client().warn("[WebTransport] TX channel disconnected");
    return SessionOutcome::Stopped;
  }
  if (!outgoing_.empty() && !outboundStalled_) {
    outboundStalled_ = true;
    stalled_.wakeAll();
  }
  return std::nullopt;
}

void SessionLoop::queueOutgoing(Bytes datagram, std::chrono::steady_clock::time_point now) {
  // The JavaScript side queues a frame's chunks together and in order; a
  // frame is complete with the chunk whose index is the count's last.
  const bool chunk = datagramKind(datagram) == static_cast<std::uint8_t>(DatagramKind::Chunk);
  const auto header = chunk ? parseChunkHeader(datagram) : std::nullopt;
  // A frame begins: one left unfinished goes as it is (its receiver gives it up).
  if ((!header || header->index == 0) && !assembling_.empty()) queueAssembled(now);
  assembling_.push_back(std::move(datagram));
  if (!header || header->index + 1 >= header->count) queueAssembled(now);
}

void SessionLoop::queueAssembled(std::chrono::steady_clock::time_point now) {
  // The frame's flow is read from its start: the Frame datagram's body, or
  // the first chunk's payload, which holds the headers.
  const Bytes& first = assembling_.front();
  ByteView start = first;
  if (datagramKind(first) == static_cast<std::uint8_t>(DatagramKind::Chunk) && first.size() >= kChunkHeaderSize) {
    start = chunkPayload(first);
  } else if (!start.empty()) {
    start = start.subspan(1);
  }
  const FlowKey flow = flowOf(start, flowSeed_);
  outgoing_.push(flow, std::exchange(assembling_, {}), now);
}

void SessionLoop::returnUnsent() {
  std::vector<Bytes> unsent;
  for (auto& frame : outgoing_.takeAll()) {
    for (Bytes& datagram : frame) unsent.push_back(std::move(datagram));
  }
  for (Bytes& datagram : assembling_) unsent.push_back(std::move(datagram));
  assembling_.clear();
  links_.outbound.putBack(std::move(unsent));
  reportQueues();
}

void SessionLoop::reportQueues() {
  // What waits here still counts against the JavaScript side's refusal.
  links_.outbound.setHeld(outgoing_.datagrams() + assembling_.size());
  const FairQueueDrops& drops = outgoing_.drops();
  links_.status.outgoingQueues(OutgoingQueueGauges{
      .datagrams = outgoing_.datagrams(),
      .bytes = outgoing_.bytes(),
      .oldestHead = outgoing_.oldestHead(),
      .newDrops = {.trimmed = drops.trimmed - reportedDrops_.trimmed,
                   .stale = drops.stale - reportedDrops_.stale,
                   .overflow = drops.overflow - reportedDrops_.overflow},
      .transportDatagrams = session_->queuedDatagrams(),
  });
  reportedDrops_ = drops;
}

void SessionLoop::drainPosted() {
  if (!drainEnded_ && !links_.status.shutdownRequested()) {
    const std::uint64_t sentBefore = outboundSent_;
    drainEnded_ = drainOutbound();
    // Frames went out, or wait for room: nothing for the race to decide.
    // Nothing at all: a bare wake-up, or a push whose frame an earlier
    // drain took; the steady clock's timers need neither.
    if (!drainEnded_ && (outboundSent_ != sentBefore || outboundStalled_ || !clockInjected_)) return;
  }
  // A stop, the session's end, or a bare wake-up asking the schedules to
  // look at the injected clock again.
  attentionWanted_ = true;
  attention_.wakeAll();
}

void SessionLoop::detach() {
  links_.outbound.setWakeup({});
  wakeup_->loop = nullptr;
}

std::optional<transport::SendError> SessionLoop::sendQueued(ByteView datagram) {
  const bool frameKind = !datagram.empty() && (datagram[0] == static_cast<std::uint8_t>(DatagramKind::Frame) ||
                                               datagram[0] == static_cast<std::uint8_t>(DatagramKind::Chunk));
  if (!stamper_ || !frameKind) return sendRepairable(*session_, datagram);
  // Stamped as it leaves, so nothing dropped before takes a sequence.
  const auto ordered = stamper_->stamp(datagram);
  if (!ordered) return std::nullopt;  // a chunk whose frame cannot be whole
  return sendRepairable(*session_, *ordered);
}

void SessionLoop::takeInOrder(OrderStamp stamp, Bytes frame) {
  const ReorderCounters before = reorder_->counters();
  const auto now = clock_();
  const auto rtt = session_->rttStats();
  const auto hold = orderHold(session_->repairDeadline(), rtt ? std::optional(rtt->smoothed) : std::nullopt);
  // What waited long enough goes first; a clock that jumps (tests) may
  // find it due before the timer does.
  reorder_->releaseDue(now, released_);
  reorder_->accept(stamp, std::move(frame), now, hold, released_);
  handOnReleased(before);
  const auto due = reorder_->nextDue();
  if (due && (!reorderDue_ || *due < *reorderDue_)) {
    reorderDue_ = due;
    reorderTimer_.cancel();  // heldFramesDue() sets it again, sooner
  }
}

void SessionLoop::handOnReleased(const ReorderCounters& before) {
  for (Bytes& frame : released_) (void)links_.inbound.send(std::move(frame));  // receiver gone: nobody to deliver to
  released_.clear();
  const ReorderCounters& after = reorder_->counters();
  const ReorderCounters added{.pastGapAfterHold = after.pastGapAfterHold - before.pastGapAfterHold,
                              .pastGapForBound = after.pastGapForBound - before.pastGapForBound,
                              .duplicatesDropped = after.duplicatesDropped - before.duplicatesDropped};
  links_.status.inOrderDelivery(added, reorder_->heldFrames());
}

void SessionLoop::dispatch(Bytes datagram) {
  const auto kind = datagramKind(datagram);
  if (!kind) return;
  if ((*kind == kOrderedFrameKind || *kind == kOrderedChunkKind) && reorder_) {
    auto ordered = parseOrdered(std::move(datagram));
    if (!ordered) {
      // Too short to be what its kind says: as unreadable as an unknown kind.
      logging::client().warn("[WebTransport] Unknown message type: {}", static_cast<unsigned>(*kind));
      return;
    }
    if (*kind == kOrderedFrameKind) {
      ordered->plain.erase(ordered->plain.begin());
      takeInOrder(ordered->stamp, std::move(ordered->plain));
      return;
    }
    const std::uint64_t droppedBefore = reassembler_.droppedFrames();
    auto frame = reassembler_.acceptChunk(ordered->plain);
    if (const auto dropped = reassembler_.droppedFrames() - droppedBefore) links_.status.incompleteFramesDropped(dropped);
    if (frame) takeInOrder(ordered->stamp, std::move(*frame));
    return;
  }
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

}  // namespace tolvane::protocol
