#pragma once
// What the worker does while one session with the relay is up: sends
// queued datagrams, heartbeats and, until the relay answers, repeated
// Registers; dispatches received datagrams.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "common/bytes.h"
#include "common/channel.h"
#include "common/wake_event.h"
#include "protocol/fair_queue.h"
#include "protocol/order_stamper.h"
#include "protocol/reassembler.h"
#include "protocol/reorder_buffer.h"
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
//
// Data moves on callbacks: queued frames go out from a drain the
// JavaScript side's wake-up posts, received datagrams are dispatched from
// the transport's arrival hook. The drain takes everything queued into a
// fair queue (by flow, trimmed by CoDel; see fair_queue.h) and hands whole
// frames from there to the transport while it has room: the transport
// keeps only a few milliseconds' worth, so a standing queue forms in the
// fair queue, where one flow's backlog does not delay another's frames.
// What the fair queue holds still counts against the outbound queue's
// refusal, as if it were queued there. What the loop waits for (the heartbeat and
// Register schedules, room in a full transport, the session's end, a stop)
// are coroutines racing one another; the first to finish ends the session.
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
  // How one of the racing waits finished: with the session's outcome, or
  // empty when every schedule is to look at the clock again.
  using Finish = std::optional<SessionOutcome>;

  // The race; each member runs until it ends the session or is abandoned.
  asio::awaitable<Finish> heartbeats();
  asio::awaitable<Finish> registerRepeats();
  asio::awaitable<Finish> sendOnceRoomReturns();
  asio::awaitable<Finish> attention();
  asio::awaitable<Finish> arrivalsUntilEnd();
  // Lets held frames go once their wait is over (sleeps for good without
  // the "order" extension).
  asio::awaitable<Finish> heldFramesDue();
  // A branch that throws ends the race, and run() throws it on: a failed
  // wait must not leave the session half watched.
  using Branch = asio::awaitable<Finish> (SessionLoop::*)();
  asio::awaitable<Finish> failing(Branch branch);
  // Sleeps until `due` on the loop's clock (forever without one); false
  // when the race was decided meanwhile.
  asio::awaitable<bool> sleepUntil(asio::steady_timer& timer, std::optional<std::chrono::steady_clock::time_point> due);

  // Takes what is queued into the fair queue and sends from there while
  // the transport has room; the outcome when the session cannot go on.
  Finish drainOutbound();
  // Adds one datagram taken from the outbound queue; a frame joins the
  // fair queue once all its datagrams are there.
  void queueOutgoing(Bytes datagram, std::chrono::steady_clock::time_point now);
  void queueAssembled(std::chrono::steady_clock::time_point now);
  // Puts what the fair queue holds back into the outbound queue.
  void returnUnsent();
  void reportQueues();
  // Runs the drain the JavaScript side posted.
  void drainPosted();
  // Stops the JavaScript side's wake-ups from reaching this loop.
  void detach();
  void dispatch(Bytes datagram);
  // Hands one queued datagram to the transport: stamped with its flow's
  // order when the session agreed to it.
  std::optional<transport::SendError> sendQueued(ByteView datagram);
  // A frame stamped by the relay: handed on in its flow's order.
  void takeInOrder(OrderStamp stamp, Bytes frame);
  // Hands on what the reorder buffer let go and reports its counts.
  void handOnReleased(const ReorderCounters& before);
  bool awaitingRelay() const { return registerRetry_.has_value() && !relayHeard_; }

  asio::any_io_executor executor_;
  std::shared_ptr<transport::DatagramSession> session_;
  SessionLinks links_;
  bool clockInjected_;  // only then does a bare wake-up make the schedules look again
  Clock clock_;
  std::chrono::steady_clock::duration heartbeatPeriod_;
  std::chrono::steady_clock::time_point nextHeartbeat_;
  asio::steady_timer heartbeatTimer_;
  std::optional<RegisterRetry> registerRetry_;
  std::size_t registerRetriesSent_ = 0;
  std::chrono::steady_clock::time_point nextRegister_;
  asio::steady_timer registerTimer_;
  bool relayHeard_ = false;  // a Control datagram has arrived in this session
  std::shared_ptr<Wakeup> wakeup_;
  std::uint64_t outboundSent_ = 0;  // queued datagrams handed to the session
  bool outboundStalled_ = false;    // queued frames wait for room in the transport
  WakeEvent stalled_;               // outboundStalled_ was raised
  // Set once a posted drain ended the session; the race then ends with it.
  Finish drainEnded_;
  bool attentionWanted_ = false;  // a stop, a drain's end or a bare wake-up came
  WakeEvent attention_;            // attentionWanted_ was raised
  std::exception_ptr failure_;     // what a branch of the race threw
  Reassembler reassembler_;
  // With the "order" extension agreed: what this client sends carries its
  // flow's order, and what it receives waits for its flow's earlier frames.
  std::unique_ptr<OrderStamper> stamper_;
  std::unique_ptr<ReorderBuffer> reorder_;
  asio::steady_timer reorderTimer_;
  std::optional<std::chrono::steady_clock::time_point> reorderDue_;  // what heldFramesDue() sleeps until
  std::vector<Bytes> released_;  // scratch: frames the reorder buffer let go
  FairQueue outgoing_;           // whole frames waiting for room in the transport
  std::uint64_t flowSeed_;
  std::vector<Bytes> taken_;     // reused: what one drain takes from the outbound queue
  std::vector<Bytes> assembling_;  // the chunks of a frame whose last chunk has not come yet
  bool outboundClosed_ = false;  // the JavaScript side is gone; what is left still goes out
  FairQueueDrops reportedDrops_;
};

}  // namespace tolvane::protocol
