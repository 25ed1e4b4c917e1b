#include "relay/relay.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "common/log_text.h"
#include "common/logging.h"
#include "common/scope_exit.h"
#include "common/url_redaction.h"
#include "protocol/chunking.h"
#include "protocol/repair_group.h"
#include "protocol/datagram.h"
#include "protocol/ordered_datagram.h"
#include "relay/address_guard.h"
#include "relay/control_message.h"
#include "relay/nat_port.h"
#include "relay/tap_device.h"
#include "relay/log_throttle.h"
#include "relay/text.h"

namespace tolvane::relay {

namespace {

// The logger is looked up on the first call and the reference kept; when several threads arrive at
// once, C++ lets one do the lookup while the others wait.
spdlog::logger& log() {
  static spdlog::logger& logger = logging::logger(logging::kRelayTarget);
  return logger;
}

// The kind is the first byte of a datagram, so it is compared and written as a raw byte, and the
// body starts at offset 1.
constexpr std::uint8_t kControl = static_cast<std::uint8_t>(protocol::DatagramKind::Control);
constexpr std::uint8_t kFrame = static_cast<std::uint8_t>(protocol::DatagramKind::Frame);
constexpr std::uint8_t kChunk = static_cast<std::uint8_t>(protocol::DatagramKind::Chunk);

constexpr std::size_t kEthernetHeaderSize = 14;
// The sender of the relay's own answers (DHCP, ARP) in a receiver's queue.
constexpr std::uint64_t kRelayItselfId = std::numeric_limits<std::uint64_t>::max();
// Datagrams handled in a row for one session before the others get a turn.
constexpr std::size_t kBatchBeforeYield = 64;

ForwarderSettings forwarderSettings(const RelayConfig& config) {
  ForwarderSettings settings{.sourceGuard = config.sourceGuard,
                             .holdWhileHeard = config.holdWhileHeard,
                             .mailboxFrames = config.handOverFrames,
                             .mailboxBytes = config.handOverBytes};
  if (config.dhcp) {
    settings.relayAddresses.push_back(config.dhcp->serverAddress);
    if (config.dhcp->router) settings.relayAddresses.push_back(*config.dhcp->router);
  }
  return settings;
}

}  // namespace

struct Relay::Port : Registrant {
  Port(std::uint64_t id, std::string address, std::shared_ptr<transport::ServerSession> session,
       ReassemblyLimits limits, SendQueueLimits sendLimits, asio::any_io_executor executor)
      : Registrant{.id = id, .address = std::move(address)},
        session(std::move(session)),
        reassembler(limits),
        waiting(sendLimits),
        closeTimer(executor),
        reorderTimer(std::move(executor)) {}

  std::shared_ptr<transport::ServerSession> session;
  std::chrono::steady_clock::time_point lastHeard;
  std::chrono::steady_clock::time_point publishedHeard;  // lastHeard as the board last saw it
  bool gone = false;
  bool testDatagramsSent = false;
  std::uint32_t ignored = 0;                 // datagrams dropped under --ignore-first
  std::uint64_t droppedBeforeRegister = 0;   // frame and chunk datagrams that came too early
  std::uint64_t oversized = 0;               // datagrams its path could not carry when sent
  std::uint64_t refusedRegisters = 0;        // Register of a MAC another live session holds
  std::uint16_t chunkCounter = 0;  // frame ids of chunked frames sent to this session
  ChunkReassembler reassembler;
  LogThrottle repeatableLines;  // lines the peer can make the relay write again and again
  SendQueue waiting;      // frames for this session while its link is backed up
  bool draining = false;  // drainLoop() runs
  // What the thread's queue gauges last took from `waiting`.
  std::size_t countedFrames = 0;
  std::size_t countedBytes = 0;
  protocol::FairQueueDrops countedDrops;
  asio::steady_timer closeTimer;
  // With the "order" extension agreed: frames to it carry their flow's
  // order, and frames from it wait for their flow's earlier ones.
  std::unique_ptr<protocol::OrderStamper> stamper;
  std::unique_ptr<protocol::ReorderBuffer> reorder;
  asio::steady_timer reorderTimer;  // wakes reorderLoop() when held frames are due
  std::optional<std::chrono::steady_clock::time_point> reorderDue;  // what it is set for
  asio::cancellation_signal cancelRead;
  asio::cancellation_signal cancelDrain;
};

// A group of one. Its single relay has index 0 and so also serves the TAP device.
std::shared_ptr<Relay> Relay::create(asio::any_io_executor executor, RelayConfig config, Clock clock) {
  return createGroup({std::move(executor)}, std::move(config), std::move(clock)).front();
}

std::vector<std::shared_ptr<Relay>> Relay::createGroup(const std::vector<asio::any_io_executor>& executors,
                                                       RelayConfig config, Clock clock) {
  auto board = std::make_shared<Switchboard>(config.poolStart, config.poolSize, config.maxLearnedMacs,
                                             config.maxMacsPerSession);
  std::vector<std::shared_ptr<Relay>> group;
  std::vector<Forwarder*> forwarders;
  for (std::size_t i = 0; i < executors.size(); ++i) {
    auto relay = std::shared_ptr<Relay>(new Relay(executors[i], config, clock, board, i));
    relay->forwarder_.bind(std::shared_ptr<FrameSink>(relay, static_cast<FrameSink*>(relay.get())));
    forwarders.push_back(&relay->forwarder_);
    board->members.push_back(relay);
    board->executors.push_back(executors[i]);
    group.push_back(std::move(relay));
  }
  Forwarder::join(forwarders);
  return group;
}

Relay::Relay(asio::any_io_executor executor, RelayConfig config, Clock clock, std::shared_ptr<Switchboard> board,
             std::size_t index)
    : executor_(executor),
      config_(std::move(config)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      board_(std::move(board)),
      registrar_(*board_, RegistrarLimits{.maxSessions = config_.maxSessions,
                                          .maxSessionsPerAddress = config_.maxSessionsPerAddress,
                                          .relayMac = config_.dhcp ? std::optional(config_.dhcp->serverMac)
                                                                   : std::nullopt}),
      station_(config_.dhcp ? std::make_unique<RelayStation>(*board_, *config_.dhcp, config_.hostHoldsAddress) : nullptr),
      index_(index),
      forwarder_(*board_, index, executor, forwarderSettings(config_)),
      sweepTimer_(executor) {}

// Counts the sessions of all threads, not just those in this relay's ports_.
std::size_t Relay::sessionCount() const {
  const std::lock_guard lock(board_->mutex);
  return board_->ports.size();
}

std::size_t Relay::learnedMacCount() const {
  const std::lock_guard lock(board_->mutex);
  return board_->macs.size();
}

std::size_t Relay::guardedAddressCount() const {
  const std::lock_guard lock(board_->mutex);
  return board_->addresses.size();
}

const AddressPool& Relay::pool() const { return board_->pool; }

std::vector<AddressPool::Binding> Relay::addressBindings(std::uint64_t* changes) const {
  const std::lock_guard lock(board_->mutex);
  if (changes) *changes = board_->pool.changes();
  return board_->pool.bindings();
}

std::uint64_t Relay::addressBindingChanges() const {
  const std::lock_guard lock(board_->mutex);
  return board_->pool.changes();
}

std::vector<AddressPool::Binding> Relay::restoreAddressBindings(const std::vector<AddressPool::Binding>& bindings) {
  std::vector<AddressPool::Binding> refused;
  const std::lock_guard lock(board_->mutex);
  for (const auto& binding : bindings) {
    if (!board_->pool.restore(binding.mac, binding.address)) refused.push_back(binding);
  }
  return refused;
}

// A counter kept by handleRegister() and removePort() under the same lock, so no walk over the
// ports is needed.
std::size_t Relay::registeredCount() const {
  const std::lock_guard lock(board_->mutex);
  return board_->registered;
}

bool Relay::admit(std::shared_ptr<transport::ServerSession> session) {
  if (!session) return false;
  if (stopped_) {
    session->close(kCloseNormal, "relay shutting down");
    return false;
  }
  std::string address = session->peer().address().to_string();
  // Both bounds are the whole relay's, whichever thread took the session.
  const Admission admission = registrar_.admit(index_, address, clock_());
  if (admission.outcome == Admission::Outcome::RelayFull) {
    ++counters_.sessionsRefusedFull;
    board_->refusals.refused(clock_(), session->peer(), fmt::format("session limit ({}) reached", config_.maxSessions));
    session->close(kCloseRelayFull, "relay full");
    return false;
  }
  if (admission.outcome == Admission::Outcome::AddressFull) {
    ++counters_.sessionsRefusedPerAddress;
    board_->refusals.refused(clock_(), session->peer(),
                             fmt::format("{} sessions from that address already", admission.fromAddress));
    session->close(kCloseAddressLimit, "too many sessions from this address");
    return false;
  }
  const std::uint64_t id = admission.id;
  auto port = std::make_shared<Port>(id, std::move(address), std::move(session), config_.reassembly, config_.sendQueue,
                                     executor_);
  port->lastHeard = clock_();
  port->publishedHeard = port->lastHeard;
  ports_.emplace(id, port);
  // The query often carries the access token: its values never reach the log.
  log().info("session {} established from {} (authority {}, path {}); {} sessions", id,
             formatEndpoint(port->session->peer()), escapeForLog(port->session->authority()),
             escapeForLog(redactUrl(port->session->path())), admission.sessions);

  if (config_.order && port->session->extensionAgreed(protocol::kOrderExtension)) {
    port->stamper = std::make_unique<protocol::OrderStamper>(flowSeeds_());
    port->reorder = std::make_unique<protocol::ReorderBuffer>(config_.reorder);
    asio::co_spawn(executor_, reorderLoop(port), asio::detached);
  }
  asio::co_spawn(executor_, readLoop(port), asio::bind_cancellation_slot(port->cancelRead.slot(), asio::detached));
  if (config_.test.closeAfter) asio::co_spawn(executor_, closeLater(port), asio::detached);
  return true;
}

asio::awaitable<void> Relay::readLoop(std::shared_ptr<Port> port) {
  auto self = shared_from_this();
  std::string why = "relay stopped reading";
  try {
    // With the transport's arrival hook this runs inside its receive path:
    // nothing may be thrown back through it, so a failure ends the session
    // here, and removePort() only cancels this coroutine, which resumes
    // later, once the transport is done with the datagram.
    auto take = [this, &port](Bytes&& datagram) {
      if (port->gone) return;
      try {
        handleDatagram(*port, std::move(datagram));
      } catch (const std::exception& error) {
        removePort(*port, fmt::format("reading failed: {}", error.what()));
      }
    };
    const auto ended = co_await transport::receiveEach(*port->session, std::move(take), kBatchBeforeYield);
    if (!ended || port->gone) co_return;
    why = ended->description;
  } catch (const std::exception& error) {
    if (port->gone) co_return;
    why = fmt::format("reading failed: {}", error.what());
  }
  removePort(*port, why);
}

asio::awaitable<void> Relay::closeLater(std::shared_ptr<Port> port) {
  auto self = shared_from_this();
  port->closeTimer.expires_after(*config_.test.closeAfter);
  std::error_code ec;
  co_await port->closeTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || port->gone) co_return;
  log().info("closing session {} after {}s as configured", port->id, config_.test.closeAfter->count());
  closePort(*port, kCloseNormal, "closing as configured");
}

asio::awaitable<void> Relay::sweepLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    sweepTimer_.expires_after(config_.sweepInterval);
    std::error_code ec;
    co_await sweepTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    closeSilentSessions();
    sampleQueues();
  }
}

// To be called once per relay: acceptCancel_ has a single slot, and a second accept loop would
// take it from the first, which stop() could then no longer cancel.
void Relay::start(std::shared_ptr<transport::ServerEndpoint> endpoint) {
  asio::co_spawn(executor_, acceptLoop(std::move(endpoint)),
                 asio::bind_cancellation_slot(acceptCancel_.slot(), asio::detached));
  asio::co_spawn(executor_, sweepLoop(), asio::detached);
}

// Admits sessions until stop(). A failing accept does not end the loop, it only slows it down.
asio::awaitable<void> Relay::acceptLoop(std::shared_ptr<transport::ServerEndpoint> endpoint) {
  auto self = shared_from_this();
  asio::steady_timer backoff(executor_);
  while (!stopped_) {
    std::shared_ptr<transport::ServerSession> session;
    // C++ does not allow co_await inside a catch handler, so the failure is carried out in a flag
    // and the wait happens below.
    bool failed = false;
    try {
      session = co_await endpoint->accept();
    } catch (const std::exception& error) {
      // stop() sets stopped_ before it cancels the accept, so the resulting exception is not
      // logged as an error.
      if (stopped_) break;
      log().error("accepting a session failed: {}", error.what());
      failed = true;
    }
    if (failed) {
      // Do not spin if the endpoint keeps failing.
      backoff.expires_after(std::chrono::milliseconds(100));
      std::error_code ec;
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A session accepted just as stop() ran still goes to admit(), which closes it instead of
    // leaving the peer waiting.
    if (session) admit(std::move(session));
  }
}

// Collects first and closes afterwards, because closePort() erases from ports_ and would
// invalidate the iterator of the first loop.
std::size_t Relay::closeSilentSessions() {
  const auto now = clock_();
  std::vector<std::shared_ptr<Port>> silent;
  for (auto& [id, port] : ports_) {
    // Silence of exactly the timeout is still allowed; only more than that closes the session.
    if (now - port->lastHeard > config_.sessionTimeout) silent.push_back(port);
  }
  for (auto& port : silent) {
    log().info("closing session {}: nothing received for more than {}s", port->id, config_.sessionTimeout.count());
    closePort(*port, kCloseSilent, "session timed out");
  }
  return silent.size();
}

// Walks ports_ without a lock, so it covers this thread's sessions only and has to run on this
// relay's executor. The two chunk counts below work the same way.
std::size_t Relay::waitingFrames() const {
  std::size_t total = 0;
  for (const auto& [id, port] : ports_) total += port->waiting.frames();
  return total;
}

std::size_t Relay::pendingChunkFrames() const {
  std::size_t total = 0;
  for (const auto& [id, port] : ports_) total += port->reassembler.pendingFrames();
  return total;
}

std::size_t Relay::pendingChunkBytes() const {
  std::size_t total = 0;
  for (const auto& [id, port] : ports_) total += port->reassembler.pendingBytes();
  return total;
}

void Relay::stop() {
  if (stopped_) return;
  stopped_ = true;
  sweepTimer_.cancel();
  if (tap_) tap_->close();
  if (nat_) nat_->close();
  acceptCancel_.emit(asio::cancellation_type::terminal);
  std::vector<std::shared_ptr<Port>> all;
  all.reserve(ports_.size());
  for (auto& [id, port] : ports_) all.push_back(port);
  for (auto& port : all) closePort(*port, kCloseNormal, "relay shutting down");
}

std::size_t Relay::closeWithdrawnSessions(const std::function<bool(std::string_view target)>& withdrawn) {
  std::vector<std::shared_ptr<Port>> closing;
  for (auto& [id, port] : ports_) {
    if (withdrawn(port->session->path())) closing.push_back(port);
  }
  for (auto& port : closing) {
    log().info("closing session {}: its token was withdrawn", port->id);
    closePort(*port, kCloseTokenWithdrawn, "token withdrawn");
  }
  return closing.size();
}

// Ends a session from the relay's side, with a code and reason for the peer. The port may be
// destroyed on return, so a caller that goes on using it needs its own shared_ptr.
void Relay::closePort(Port& port, std::uint32_t code, std::string_view reason) {
  if (port.gone) return;
  port.session->close(code, reason);
  removePort(port, fmt::format("closed by the relay ({})", reason));
}

void Relay::removePort(Port& port, std::string_view why) {
  if (port.gone) return;
  if (port.reorder && port.reorder->heldFrames() != 0 && !stopped_) {
    // Whole frames that waited for a gap go on: nothing will fill it now.
    const protocol::ReorderCounters before = port.reorder->counters();
    const std::size_t heldBefore = port.reorder->heldFrames();
    port.reorder->releaseAll(released_);
    passReleased(port, before, heldBefore);
    if (port.gone) return;  // passing them on ended it already
  }
  port.gone = true;
  // Keeps the port alive until this function is done with it.
  auto keep = ports_.at(port.id);
  ports_.erase(port.id);
  std::erase(registered_, &port);
  const std::size_t total = registrar_.leave(port);
  port.closeTimer.cancel();
  port.reorderTimer.cancel();
  if (port.reorder) {
    // Held still only when the relay stops: they die with it.
    orderHeld_ -= port.reorder->heldFrames();
    counters_.orderHeldFrames = orderHeld_;
  }
  port.cancelRead.emit(asio::cancellation_type::terminal);
  port.cancelDrain.emit(asio::cancellation_type::terminal);
  port.waiting.clear();
  queueChanged(port);
  if (port.waiting.dropped() != 0)
    log().info("session {}: {} frames were dropped while its link was backed up", port.id, port.waiting.dropped());
  // A peer's own close message in `why` comes escaped from the transport.
  log().info("session {} ended: {}; {} sessions{}", port.id, why, total,
             port.repeatableLines.suppressed() == 0
                 ? std::string()
                 : fmt::format(" ({} lines of this session suppressed since its last one)",
                               port.repeatableLines.suppressed()));
}

void Relay::send(Port& to, ByteView datagram) {
  if (to.stamper && !datagram.empty() && (datagram[0] == kFrame || datagram[0] == kChunk)) {
    // Stamped here, as it leaves, so a frame dropped from the queue before
    // took no sequence and leaves the receiver no gap to wait on.
    if (const auto ordered = to.stamper->stamp(datagram)) transmit(to, *ordered);
    return;
  }
  transmit(to, datagram);
}

void Relay::transmit(Port& to, ByteView datagram) {
  const auto error = protocol::sendRepairable(*to.session, datagram);
  if (!error) return;
  if (*error == transport::SendError::TooLarge) {
    dropOversized(to, datagram.size());
    return;
  }
  log().debug("datagram of {} bytes to session {} not sent: {}", datagram.size(), to.id, transport::describe(*error));
}

void Relay::dropOversized(Port& to, std::size_t size) {
  ++oversizedDropped_;
  // The receiver's path is smaller than the sender's, or discovery on it
  // has not finished yet: say so once per session, then count quietly.
  if (++to.oversized == 1) {
    log().warn("session {}: datagram of {} bytes dropped, its path carries at most {} now", to.id, size,
               to.session->maxDatagramPayload());
  } else {
    log().debug("datagram of {} bytes to session {} not sent: {} ({} so far)", size, to.id,
                transport::describe(transport::SendError::TooLarge), to.oversized);
  }
}

void Relay::sendFrame(Port& to, std::uint64_t fromId, ByteView frame, std::span<const Bytes> datagrams) {
  if (to.waiting.empty() && to.session->canSendDatagram()) {
    for (const Bytes& datagram : datagrams) send(to, datagram);
    return;
  }
  // Copied only here: the same datagrams may go to other receivers too.
  to.waiting.push(fromId, frame, std::vector<Bytes>(datagrams.begin(), datagrams.end()), clock_());
  queueChanged(to);
  if (!to.draining) {
    to.draining = true;
    asio::co_spawn(executor_, drainLoop(ports_.at(to.id)),
                   asio::bind_cancellation_slot(to.cancelDrain.slot(), asio::detached));
  }
}

// Whole frames only, and only while the transport has room; the queue
// drops on the way what waited too long.
asio::awaitable<void> Relay::drainLoop(std::shared_ptr<Port> port) {
  auto self = shared_from_this();
  const ScopeExit done([&port] { port->draining = false; });
  while (!port->gone && !port->waiting.empty()) {
    co_await port->session->waitSendable();
    if (port->gone) co_return;
    const auto now = clock_();
    port->waiting.dropStale(now);
    while (port->session->canSendDatagram()) {
      auto next = port->waiting.pop(now);
      if (!next) break;
      for (const Bytes& datagram : *next) send(*port, datagram);
    }
    queueChanged(*port);
  }
}

void Relay::queueChanged(Port& port) {
  const SendQueue& queue = port.waiting;
  queuedFrames_ += queue.frames();
  queuedFrames_ -= port.countedFrames;
  queuedBytes_ += queue.bytes();
  queuedBytes_ -= port.countedBytes;
  port.countedFrames = queue.frames();
  port.countedBytes = queue.bytes();
  queueGauges_.frames = queuedFrames_;
  queueGauges_.bytes = queuedBytes_;

  const protocol::FairQueueDrops& now = queue.drops();
  const protocol::FairQueueDrops fresh{.trimmed = now.trimmed - port.countedDrops.trimmed,
                                       .stale = now.stale - port.countedDrops.stale,
                                       .overflow = now.overflow - port.countedDrops.overflow};
  port.countedDrops = now;
  const std::uint64_t frames = fresh.total();
  if (frames == 0) return;
  queueGauges_.trimmed += fresh.trimmed;
  queueGauges_.stale += fresh.stale;
  queueGauges_.overflow += fresh.overflow;
  droppedBackedUp_ += frames;
  for (std::uint64_t i = 0; i < frames; ++i) counters_.drop(DropReason::BackedUp);
  log().debug("session {}: link backed up, {} waiting frames dropped ({} so far)", port.id, frames, queue.dropped());
}

void Relay::sampleQueues() {
  const auto now = clock_();
  std::chrono::nanoseconds oldest{0};
  std::uint64_t transport = 0;
  for (const auto& [id, port] : ports_) {
    if (!port->waiting.empty()) oldest = std::max(oldest, port->waiting.headSojourn(now));
    transport += port->session->queuedDatagrams();
  }
  queueGauges_.headSojournNs = static_cast<std::uint64_t>(oldest.count());
  queueGauges_.transportDatagrams = transport;
}

void Relay::handleDatagram(Port& from, Bytes&& datagram) {
  if (from.ignored < config_.test.ignoreFirst) {
    // Lost on the path, as far as the relay is concerned: not even a sign of life.
    ++from.ignored;
    log().debug("session {}: datagram {} of {} ignored (--ignore-first)", from.id, from.ignored, config_.test.ignoreFirst);
    return;
  }
  from.lastHeard = clock_();
  if (from.lastHeard - from.publishedHeard >= std::chrono::seconds(1)) {
    // Other threads judge whether this session is still there by it: once a second is close enough.
    from.publishedHeard = from.lastHeard;
    const std::lock_guard lock(board_->mutex);
    if (auto entry = board_->ports.find(from.id); entry != board_->ports.end()) entry->second.lastHeard = from.lastHeard;
  }
  if (datagram.empty()) {
    log().debug("session {}: empty datagram ignored", from.id);
    return;
  }
  const std::uint8_t kind = datagram[0];
  if (kind == kControl) {
    handleControl(from, ByteView(datagram).subspan(1));
    return;
  }
  if ((kind == protocol::kOrderedFrameKind || kind == protocol::kOrderedChunkKind) && from.reorder) {
    takeOrdered(from, std::move(datagram));
    return;
  }
  if (kind != kFrame && kind != kChunk) {
    log().debug("session {}: datagram of unknown kind {} ignored", from.id, kind);
    return;
  }
  if (config_.echo) {
    transmit(from, datagram);
    return;
  }
  if (!from.registered) {
    dropBeforeRegister(from);
    return;
  }
  if (kind == kFrame) {
    forward(from, datagram);
    return;
  }
  Bytes frameDatagram;
  const std::uint64_t evictedBefore = from.reassembler.evicted();
  const ChunkResult result = from.reassembler.accept(std::move(datagram), frameDatagram);
  for (std::uint64_t i = evictedBefore; i < from.reassembler.evicted(); ++i) {
    dropFrame(from, DropReason::Incomplete, "incomplete chunked frame (pending chunks at their bound)");
  }
  switch (result) {
    case ChunkResult::Completed: forward(from, frameDatagram); break;
    case ChunkResult::Pending: break;
    case ChunkResult::Dropped: dropFrame(from, DropReason::BadChunk, "chunk (malformed, duplicate or oversized)"); break;
  }
}

// Unlike the plain kinds, frames in order are whole before anything else
// is decided: the echo and the check for registration take frames in
// their flow's order, so every sequence is accounted for.
void Relay::takeOrdered(Port& from, Bytes&& datagram) {
  auto ordered = protocol::parseOrdered(std::move(datagram));
  if (!ordered) {
    dropFrame(from, DropReason::TooShort, "ordered datagram too short for its stamp");
    return;
  }
  if (ordered->plain[0] == kFrame) {
    takeInOrder(from, ordered->stamp, std::move(ordered->plain));
    return;
  }
  Bytes frameDatagram;
  const std::uint64_t evictedBefore = from.reassembler.evicted();
  const ChunkResult result = from.reassembler.accept(std::move(ordered->plain), frameDatagram);
  for (std::uint64_t i = evictedBefore; i < from.reassembler.evicted(); ++i) {
    dropFrame(from, DropReason::Incomplete, "incomplete chunked frame (pending chunks at their bound)");
  }
  switch (result) {
    case ChunkResult::Completed: takeInOrder(from, ordered->stamp, std::move(frameDatagram)); break;
    case ChunkResult::Pending: break;
    case ChunkResult::Dropped: dropFrame(from, DropReason::BadChunk, "chunk (malformed, duplicate or oversized)"); break;
  }
}

void Relay::takeInOrder(Port& from, protocol::OrderStamp stamp, Bytes frameDatagram) {
  const protocol::ReorderCounters before = from.reorder->counters();
  const std::size_t heldBefore = from.reorder->heldFrames();
  const auto now = clock_();
  const auto rtt = from.session->rttStats();
  const auto hold = protocol::orderHold(from.session->repairDeadline(),
                                        rtt ? std::optional(rtt->smoothed) : std::nullopt);
  // What waited long enough goes first; a clock that jumps (tests) may
  // find it due before the timer does.
  from.reorder->releaseDue(now, released_);
  from.reorder->accept(stamp, std::move(frameDatagram), now, hold, released_);
  passReleased(from, before, heldBefore);
}

void Relay::passReleased(Port& from, const protocol::ReorderCounters& before, std::size_t heldBefore) {
  std::vector<Bytes> frames;
  frames.swap(released_);
  for (const Bytes& frameDatagram : frames) {
    if (from.gone) break;
    passOnFrom(from, frameDatagram);
  }
  frames.clear();
  if (released_.empty()) released_.swap(frames);  // keeps the scratch's room
  if (from.gone) return;
  const protocol::ReorderCounters& after = from.reorder->counters();
  counters_.orderGapsPassedAfterHold += after.pastGapAfterHold - before.pastGapAfterHold;
  counters_.orderGapsPassedForBound += after.pastGapForBound - before.pastGapForBound;
  counters_.orderDuplicatesDropped += after.duplicatesDropped - before.duplicatesDropped;
  orderHeld_ = orderHeld_ + from.reorder->heldFrames() - heldBefore;
  counters_.orderHeldFrames = orderHeld_;
  const auto due = from.reorder->nextDue();
  if (due && (!from.reorderDue || *due < *from.reorderDue)) from.reorderTimer.cancel();  // to be set sooner
}

void Relay::passOnFrom(Port& from, const Bytes& frameDatagram) {
  if (config_.echo) {
    const ByteView frame = ByteView(frameDatagram).subspan(1);
    if (frame.size() <= protocol::kWholeFrameLimit || frame.size() > protocol::kMaxFrameSize) {
      send(from, frameDatagram);
      return;
    }
    for (const Bytes& chunk : protocol::splitFrame(frame, from.chunkCounter)) send(from, chunk);
    return;
  }
  if (!from.registered) {
    dropBeforeRegister(from);
    return;
  }
  forward(from, frameDatagram);
}

asio::awaitable<void> Relay::reorderLoop(std::shared_ptr<Port> port) {
  auto self = shared_from_this();
  while (!port->gone) {
    port->reorderDue = port->reorder->nextDue();
    if (port->reorderDue) {
      port->reorderTimer.expires_after(*port->reorderDue - clock_());
    } else {
      port->reorderTimer.expires_at(asio::steady_timer::time_point::max());
    }
    std::error_code ec;
    co_await port->reorderTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (port->gone) co_return;
    const protocol::ReorderCounters before = port->reorder->counters();
    const std::size_t heldBefore = port->reorder->heldFrames();
    port->reorder->releaseDue(clock_(), released_);
    port->reorderDue.reset();  // the loop sets the timer again
    passReleased(*port, before, heldBefore);
  }
}

void Relay::handleControl(Port& from, ByteView body) {
  const ControlMessage message = parseControl(body);
  switch (message.type) {
    case ControlType::Register: handleRegister(from, message.mac); break;
    // Nothing more to do: handleDatagram() has already renewed lastHeard.
    case ControlType::Heartbeat: log().trace("session {}: heartbeat", from.id); break;
    case ControlType::Other:
      // The type is text from the peer, so it is escaped before it reaches the log.
      log().debug("session {}: control message of type \"{}\" ignored", from.id, escapeForLog(message.otherType));
      break;
    case ControlType::Malformed:
      log().debug("session {}: malformed control text of {} bytes ignored", from.id, body.size());
      break;
  }
}

void Relay::dropFrame(Port& from, DropReason reason, std::string_view what) {
  counters_.drop(reason);
  // The names are indexed by the enum's value, so both have to keep the same order.
  log().debug("session {}: {} dropped ({})", from.id, what, kDropReasonNames[static_cast<std::size_t>(reason)]);
}

void Relay::dropBeforeRegister(Port& from) {
  // Chunks are not put together before registration, so a large frame counts once for each of its
  // chunks.
  counters_.drop(DropReason::NotRegistered);
  // A client whose Register was lost looks healthy from its side: say so
  // once where an operator will see it, without flooding the log after.
  if (++from.droppedBeforeRegister == 1) {
    log().warn("dropping frames from session {} that has not registered", from.id);
  } else {
    log().debug("session {}: frame from a session that has not registered dropped ({} so far)", from.id,
                from.droppedBeforeRegister);
  }
}

void Relay::handleRegister(Port& from, const MacAddress& mac) {
  const RegisterDecision decision = registrar_.registerMac(from, mac);
  using Outcome = RegisterDecision::Outcome;
  if (decision.outcome == Outcome::RelayMac) {
    ++counters_.registrationsRefused;
    if (++from.refusedRegisters == 1) {
      log().warn("session {} cannot register {}: it is the relay's own MAC", from.id, formatMac(mac));
    } else {
      log().debug("session {}: Register of {} refused again (the relay's own MAC)", from.id, formatMac(mac));
    }
    return;
  }
  if (const auto& replaced = decision.replaced) {
    log().info("session {} registers {} again from {}: closing its previous session {}", from.id, formatMac(mac),
               formatEndpoint(from.session->peer()), replaced->id);
    if (replaced->thread == index_) {
      if (auto found = ports_.find(replaced->id); found != ports_.end())
        closePort(*found->second, kCloseNormal, "replaced by a new session");
    } else {
      asio::post(board_->executors[replaced->thread], [weak = board_->members[replaced->thread], id = replaced->id] {
        if (auto owner = weak.lock()) owner->closePortById(id, kCloseNormal, "replaced by a new session");
      });
    }
  }
  if (decision.outcome == Outcome::Refused) {
    refuseRegister(from, mac, decision.holder);
    return;
  }
  if (decision.first) {
    registered_.push_back(&from);
    ++counters_.registrations;
  }
  answerRegister(from, mac, decision.outcome == Outcome::Repeated);
  sendTestDatagrams(from);
}

// Sends no answer, so the client notices only that its Register goes unanswered. Its repeats are
// logged at debug level to keep them from filling the log.
void Relay::refuseRegister(Port& from, const MacAddress& mac, std::uint64_t holder) {
  ++counters_.registrationsRefused;
  if (++from.refusedRegisters == 1) {
    log().warn("session {} cannot register {}: live session {} has registered it", from.id, formatMac(mac), holder);
  } else {
    log().debug("session {}: Register of {} refused again (held by session {})", from.id, formatMac(mac), holder);
  }
}

void Relay::answerRegister(Port& from, const MacAddress& mac, bool repeated) {
  if (config_.test.noAssign) {
    if (repeated) {
      log().debug("session {} repeated Register of {}; not assigning an address (--no-assign)", from.id, formatMac(mac));
    } else {
      if (auto held = from.repeatableLines.admit(clock_())) {
        log().info("session {} registered {}; not assigning an address (--no-assign){}", from.id, formatMac(mac),
                   suppressedNote(*held));
      }
    }
    return;
  }
  if (config_.test.controlText) {
    if (repeated) {
      log().debug("session {} repeated Register of {}; answering again with the configured control text", from.id,
                  formatMac(mac));
    } else {
      if (auto held = from.repeatableLines.admit(clock_())) {
        log().info("session {} registered {}; answering with the configured control text{}", from.id, formatMac(mac),
                   suppressedNote(*held));
      }
    }
    send(from, protocol::encodeControl(*config_.test.controlText));
    return;
  }
  const AddressAnswer answer = registrar_.assignAddress(from);
  const auto& address = answer.address;
  if (!address) {
    if (auto held = from.repeatableLines.admit(clock_())) {
      log().warn("address pool exhausted: all {} addresses are held by sessions; session {} ({}) gets no address{}",
                 answer.poolSize, from.id, formatMac(mac), suppressedNote(*held));
    }
    return;
  }
  if (answer.again) {
    log().debug("session {} repeated Register of {}; answering again with {}", from.id, formatMac(mac),
                formatIpv4(*address));
  } else {
    if (auto held = from.repeatableLines.admit(clock_())) {
      log().info("session {} registered {}, assigned {}{}", from.id, formatMac(mac), formatIpv4(*address),
                 suppressedNote(*held));
    }
  }
  send(from, protocol::encodeControl(assignedText(*address)));
}

void Relay::sendTestDatagrams(Port& port) {
  if (port.testDatagramsSent) return;
  port.testDatagramsSent = true;
  if (config_.test.sendKind) {
    const std::uint8_t datagram[] = {*config_.test.sendKind, 'x'};
    transmit(port, datagram);  // that kind exactly, whatever the session agreed to
  }
  if (config_.test.sendFrameSize) {
    Bytes frame(*config_.test.sendFrameSize);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i % 251);
    for (const Bytes& datagram : protocol::splitFrame(frame, port.chunkCounter)) send(port, datagram);
  }
}

void Relay::forward(Port& from, const Bytes& frameDatagram) {
  const ByteView frame = ByteView(frameDatagram).subspan(1);
  if (frame.size() < kEthernetHeaderSize) {
    dropFrame(from, DropReason::TooShort, fmt::format("frame of {} bytes, shorter than an Ethernet header", frame.size()));
    return;
  }
  if (frame.size() > protocol::kMaxFrameSize) {
    dropFrame(from, DropReason::TooLong, fmt::format("frame of {} bytes, too long to pass on", frame.size()));
    return;
  }
  if (station_ && station_->fromStationMac(frame)) {
    dropFrame(from, DropReason::MacInUse,
              fmt::format("frame from {}, the relay's own MAC", formatMac(config_.dhcp->serverMac)));
    return;
  }
  const Route where = forwarder_.route(from.id, frame, true, true, clock_());
  if (where.dropped) {
    MacAddress mac;
    std::copy_n(frame.data() + 6, 6, mac.begin());
    const std::string sender = formatIpv4(claimedAddress(frame).value_or(Ipv4Address{}));
    switch (*where.dropped) {
      case DropReason::MacInUse:
        dropFrame(from, DropReason::MacInUse, fmt::format("frame from {}, registered by another session", formatMac(mac)));
        break;
      case DropReason::MacOnOtherPort:
        dropFrame(from, DropReason::MacOnOtherPort,
                  fmt::format("frame from {}, a MAC another port has and is still heard from", formatMac(mac)));
        break;
      case DropReason::AddressInUse:
        dropFrame(from, DropReason::AddressInUse, fmt::format("frame from {}, an address another port holds", sender));
        break;
      case DropReason::RelayAddress:
        dropFrame(from, DropReason::RelayAddress,
                  fmt::format("frame from {}, the DHCP server's or the gateway's address", sender));
        break;
      case DropReason::AddressLimit:
        dropFrame(from, DropReason::AddressLimit, fmt::format("frame from {}: no room for another address", sender));
        break;
      default:
        dropFrame(from, DropReason::MacLimit,
                  fmt::format("frame from {}: the session has learned {} MACs already", formatMac(mac),
                              config_.maxMacsPerSession));
        break;
    }
    return;
  }
  if (station_ && takeStationTraffic(from, frame)) return;
  passOn(from.id, where, frameDatagram);
}

// Larger frames are chunked once per thread; each receiver then gets the
// chunks under a frame id from its own counter, so ids never collide at a
// receiver however many senders it hears from.
void Relay::deliverTo(Port& to, std::uint64_t fromId, const Bytes& frameDatagram, std::vector<Bytes>& chunks) {
  const ByteView frame = ByteView(frameDatagram).subspan(1);
  ++counters_.framesForwarded;
  counters_.bytesForwarded += frame.size();
  if (frame.size() <= protocol::kWholeFrameLimit) {
    sendFrame(to, fromId, frame, std::span(&frameDatagram, 1));
    return;
  }
  if (chunks.empty()) {
    std::uint16_t unused = 0;
    chunks = protocol::splitFrame(frame, unused);
  }
  const std::uint16_t id = to.chunkCounter++;
  for (Bytes& chunk : chunks) protocol::stampFrameId(chunk, id);
  sendFrame(to, fromId, frame, chunks);
}

void Relay::toSession(std::uint64_t toId, std::uint64_t fromId, const Bytes& frameDatagram) {
  if (auto found = ports_.find(toId); found != ports_.end()) {
    std::vector<Bytes> chunks;
    deliverTo(*found->second, fromId, frameDatagram, chunks);
  }
}

void Relay::toTap(ByteView frame) {
  if (tap_) tap_->write(frame);
}

void Relay::toNat(ByteView frame) {
  if (nat_) nat_->input(frame);
}

void Relay::shed(std::size_t thread, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) counters_.drop(DropReason::Overloaded);
  log().debug("thread {}: {} frames for thread {} dropped, it has too many waiting", index_, frames, thread);
}

void Relay::passOn(std::uint64_t fromId, const Route& where, const Bytes& frameDatagram) {
  if (where.kind == Route::Kind::Drop) {
    if (!where.dropped) log().trace("port {}: frame for a MAC on the same port dropped", fromId);
    return;
  }
  forwarder_.pass(fromId, where, frameDatagram, *this);
}

void Relay::toAll(std::uint64_t fromId, const Bytes& frameDatagram) {
  if (index_ == 0 && tap_ && fromId != kTapPortId) tap_->write(ByteView(frameDatagram).subspan(1));
  if (index_ == 0 && nat_ && fromId != kNatPortId) nat_->input(ByteView(frameDatagram).subspan(1));
  std::vector<Bytes> chunks;
  for (Port* to : registered_) {
    if (to->id != fromId) deliverTo(*to, fromId, frameDatagram, chunks);
  }
}

// The entry point for other threads, which know a session by its id alone. Does nothing if that
// session has ended in the meantime.
void Relay::closePortById(std::uint64_t id, std::uint32_t code, std::string reason) {
  if (auto found = ports_.find(id); found != ports_.end()) closePort(*found->second, code, reason);
}

// Meant for the relay with index 0, as frames for the TAP port are sent to that thread. The relay
// owns the device, so the callback holds the relay weakly to keep the two from keeping each other
// alive.
void Relay::attachTap(std::shared_ptr<TapDevice> tap) {
  tap_ = std::move(tap);
  tap_->start([weak = weak_from_this()](ByteView frame) {
    if (auto self = weak.lock()) self->forwardFromTap(frame);
  });
}

// What the host's stack sends out of the TAP device goes to the sessions
// as any port's frames do; its MACs are learned for the TAP port.
void Relay::forwardFromTap(ByteView frame) {
  if (stopped_ || frame.size() < kEthernetHeaderSize || frame.size() > protocol::kMaxFrameSize) return;
  if (station_ && station_->fromStationMac(frame)) {
    counters_.drop(DropReason::MacInUse);
    return;
  }
  const Route where = forwarder_.route(kTapPortId, frame, true, /*bounded=*/false, clock_());
  if (where.dropped) {
    counters_.drop(*where.dropped);
    return;
  }
  if (station_ && takeStationTrafficFromTap(frame)) return;
  passOn(kTapPortId, where, protocol::encodeFrame(frame));
}

void Relay::attachNat(std::shared_ptr<NatPort> nat) {
  nat_ = std::move(nat);
  nat_->start([weak = weak_from_this()](ByteView frame) {
    if (auto self = weak.lock()) self->forwardFromNat(frame);
  });
}

// The gateway's frames go to the sessions as any port's do; its MAC is
// learned for the NAT port. It has no business with the relay's station.
void Relay::forwardFromNat(ByteView frame) {
  if (stopped_ || frame.size() < kEthernetHeaderSize || frame.size() > protocol::kMaxFrameSize) return;
  const Route where = forwarder_.route(kNatPortId, frame, true, /*bounded=*/false, clock_());
  if (where.dropped) {
    counters_.drop(*where.dropped);
    return;
  }
  passOn(kNatPortId, where, protocol::encodeFrame(frame));
}

void Relay::noteAddressClaim(const StationAnswer& answer) {
  if (!answer.claimant) return;
  const auto& settings = station_->settings();
  if (answer.firstClaim) {
    log().warn("{} says it holds {}, the DHCP server's address: ARP for it is left to that station (--dhcp-server "
               "should be a free address)",
               formatMac(*answer.claimant), formatIpv4(settings.serverAddress));
  } else {
    log().debug("{} says it holds {}, the DHCP server's address", formatMac(*answer.claimant),
                formatIpv4(settings.serverAddress));
  }
}

// Frames for the relay's own station: answered, or taken off the switch;
// true when the frame goes no further.
bool Relay::takeStationTraffic(Port& from, ByteView frame) {
  const StationAnswer answer = station_->fromSession(frame, registrar_.heldAddress(from), clock_());
  noteAddressClaim(answer);
  using Outcome = StationAnswer::Outcome;
  switch (answer.outcome) {
    case Outcome::PassOn: return false;
    case Outcome::ArpAnswered: {
      ++arpAnswered_;
      log().debug("session {}: ARP for {} answered", from.id, formatIpv4(station_->settings().serverAddress));
      break;
    }
    case Outcome::DhcpAnswered:
      ++dhcpAnswered_;
      log().debug("session {}: DHCP {} answered with {}", from.id, static_cast<int>(answer.dhcpType),
                  formatIpv4(answer.address));
      break;
    case Outcome::DhcpUnanswered:
      log().debug("session {}: DHCP message not answered ({})", from.id,
                  answer.sessionHasNoAddress ? "the session has no address" : "malformed or not a client's");
      return true;
    case Outcome::Taken: return true;
    case Outcome::Absorbed: log().trace("session {}: frame for the relay's own MAC dropped", from.id); return true;
  }
  const Bytes datagram = protocol::encodeFrame(answer.reply);
  sendFrame(from, kRelayItselfId, answer.reply, std::span(&datagram, 1));
  return true;
}

bool Relay::takeStationTrafficFromTap(ByteView frame) {
  const StationAnswer answer = station_->fromTap(frame, clock_());
  noteAddressClaim(answer);
  if (answer.outcome == StationAnswer::Outcome::ArpAnswered) {
    ++arpAnswered_;
    if (tap_) tap_->write(answer.reply);
  }
  return !answer.goesOn();
}

}  // namespace tolvane::relay
