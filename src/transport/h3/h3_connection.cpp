#include "transport/h3/h3_connection.h"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "common/log_text.h"
#include "common/logging.h"
#include "common/scope_exit.h"
#include "common/utf8.h"
#include "transport/h3/extension_list.h"

namespace tolvane::transport::h3 {

namespace {

constexpr std::string_view kLogTarget = "tolvane::transport";

Bytes headersFrame(const HeaderList& headers) {
  const Bytes block = encodeHeaderBlock(headers);
  Bytes out;
  out.reserve(block.size() + 10);
  // The length in the header is that of the encoded block, so the block has to be built before the
  // header can be written.
  appendTlvHeader(out, frame::kHeaders, block.size());
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

Bytes dataFrame(const Bytes& payload) {
  Bytes out;
  out.reserve(payload.size() + 10);
  appendTlvHeader(out, frame::kData, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes oneVarint(std::uint64_t value) {
  Bytes out;
  appendVarint(out, value);
  return out;
}

}  // namespace

// Turns a close into one line of text for logs and session endings. Application closes are worded
// from code and reason, while transport closes by either end prefer the description when there is
// one.
std::string describeClose(const quic::CloseInfo& info) {
  using Kind = quic::CloseInfo::Kind;
  // Builds the text piece by piece: error code 256 with reason "bye" gives `code 0x100, reason
  // "bye"`, and an application error adds its name in brackets after the number.
  auto code = [&] {
    std::string text = fmt::format("code 0x{:x}", info.errorCode);
    if (info.isApplicationError) text += fmt::format(" ({})", errorName(info.errorCode));
    if (!info.reason.empty()) text += fmt::format(", reason \"{}\"", info.reason);
    return text;
  };
  switch (info.kind) {
    case Kind::IdleTimeout: return "idle timeout";
    case Kind::HandshakeTimeout: return "handshake timed out";
    case Kind::HandshakeFailed:
      if (!info.description.empty()) return info.description;
      return info.reason.empty() ? std::string("handshake failed") : "handshake failed: " + info.reason;
    case Kind::PeerClosed:
      if (!info.isApplicationError && !info.description.empty()) return info.description;
      return "connection closed by peer: " + code();
    case Kind::LocalClosed:
      if (!info.isApplicationError && !info.description.empty()) return info.description;
      return "connection closed locally: " + code();
    case Kind::NetworkError:
      if (!info.description.empty()) return info.description;
      return info.reason.empty() ? std::string("network error") : "network error: " + info.reason;
    case Kind::NoProgress:
      return info.description.empty() ? std::string("no progress") : info.description;
  }
  // Reached just for a kind value that the switch does not name, so that the function still
  // returns a string.
  return info.description;
}

// ---- DatagramRing ----

void DatagramRing::push(Bytes datagram, std::size_t maxSlots) {
  if (count_ == slots_.size()) {
    // Capacity doubles from 16 up to the limit: with maxSlots 40 it goes 16, 32, 40. Memory is
    // thus taken when datagrams really pile up and not for each new session.
    std::vector<Bytes> bigger(std::min(maxSlots, std::max<std::size_t>(16, slots_.size() * 2)));
    // Unrolls the ring while moving it, oldest datagram to index 0, which is why head_ restarts at
    // 0 below. A plain copy of the slots would break the order once the ring had wrapped.
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }
  slots_[(head_ + count_) % slots_.size()] = std::move(datagram);
  ++count_;
}

// Must not be called on an empty ring: with no slots yet there is nothing to index and the modulo
// would divide by zero. Callers test empty() first.
Bytes DatagramRing::pop() {
  Bytes out = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return out;
}

// ---- H3Session ----

H3Session::H3Session(std::shared_ptr<H3Connection> connection, std::int64_t streamId, std::string path,
                     std::string authority, asio::ip::udp::endpoint peer)
    : connection_(std::move(connection)),
      streamId_(streamId),
      path_(std::move(path)),
      authority_(std::move(authority)),
      peer_(peer),
      wakeup_(connection_->executor_),
      sendWakeup_(connection_->executor_) {}

// The connection knows this session by raw pointer, so it must be told before the memory goes. The
// member connection_ keeps the connection alive through this call.
H3Session::~H3Session() { connection_->sessionReleased(*this); }

std::optional<SendError> H3Session::sendDatagram(ByteView payload) {
  return connection_->sendSessionDatagram(*this, payload, 0);
}

std::optional<SendError> H3Session::sendGroupedDatagram(ByteView payload, std::uint64_t group) {
  return connection_->sendSessionDatagram(*this, payload, group);
}

DatagramRepairCounters H3Session::repairCounters() const { return connection_->repairCounters(); }

std::size_t H3Session::maxDatagramPayload() const { return connection_->maxSessionDatagramPayload(*this); }

bool H3Session::canSendDatagram() const { return connection_->sessionCanSendDatagram(*this); }

std::optional<RttStats> H3Session::rttStats() const { return connection_->sessionRttStats(*this); }

std::optional<std::chrono::nanoseconds> H3Session::repairDeadline() const {
  return connection_->sessionRepairDeadline(*this);
}

bool H3Session::extensionAgreed(std::string_view name) const {
  return std::find(agreedExtensions_.begin(), agreedExtensions_.end(), name) != agreedExtensions_.end();
}

std::size_t H3Session::queuedDatagrams() const { return connection_->sessionQueuedDatagrams(*this); }

// Returning does not promise room: the wait ends without a second check, and several senders may
// be woken for the same space. Callers have to try the send and wait again if it is refused.
asio::awaitable<void> H3Session::waitSendable() {
  if (canSendDatagram()) co_return;
  ++sendWaiters_;
  // Runs on cancellation too, so an abandoned wait cannot leave the count too high.
  const ScopeExit leave([this] { --sendWaiters_; });
  // As in waitReceivable: wakeSenders() or the caller's cancellation ends
  // the wait.
  co_await sendWakeup_.wait();
}

// Does not look at ended_, so datagrams queued before the session ended can still be read
// afterwards. Empty means nothing is queued now, not that the session is over.
std::optional<Bytes> H3Session::tryReceiveDatagram() {
  if (queue_.empty()) return std::nullopt;
  Bytes out = queue_.pop();
  queuedBytes_ -= out.size();
  return out;
}

asio::awaitable<void> H3Session::waitReceivable() {
  if (!queue_.empty() || ended_) co_return;
  ++waiters_;
  const ScopeExit leave([this] { --waiters_; });
  // deliver() and end() end the wait, and so does Asio's per-operation
  // cancellation when the caller abandons it.
  co_await wakeup_.wait();
}

void H3Session::close(std::uint32_t code, std::string_view reason) { connection_->closeSession(*this, code, reason); }

// Queues a copy of the payload and makes room by discarding the oldest datagrams, so a slow reader
// sees recent data and memory stays bounded.
void H3Session::deliver(ByteView payload) {
  if (ended_) return;
  const auto& options = connection_->options_;
  // Evicts until both limits hold. With maxQueuedBytes 100, 60 and 30 bytes queued and 40
  // arriving, 90 + 40 is too much; dropping the 60 leaves 30 + 40 = 70, which fits.
  while (!queue_.empty() &&
         (queue_.size() >= options.maxQueuedDatagrams || queuedBytes_ + payload.size() > options.maxQueuedBytes)) {
    queuedBytes_ -= queue_.pop().size();
    ++dropped_;
  }
  // Such a payload would not fit even into an empty queue, so it is counted as dropped.
  if (payload.size() > options.maxQueuedBytes) {
    ++dropped_;
    return;
  }
  // The minimum of 1 keeps the ring usable when maxQueuedDatagrams is 0: the loop above has
  // emptied the queue by then, and a single slot holds the newest datagram.
  queue_.push(Bytes(payload.begin(), payload.end()), std::max<std::size_t>(options.maxQueuedDatagrams, 1));
  queuedBytes_ += payload.size();
  if (arrivalHook_) {
    // A copy: the hook may remove itself while it runs.
    const auto hook = arrivalHook_;
    hook();
    // The hook may have drained the queue itself, and then a woken reader would find nothing.
    if (queue_.empty()) return;
  }
  wake();
}

// The first description wins; later calls do nothing. ended_ is set before the wakes so that
// resumed waiters see the end, and both receivers and senders are released because neither event
// would come again.
void H3Session::end(std::string description) {
  if (ended_) return;
  ended_ = SessionEnded{std::move(description)};
  wake();
  wakeSenders();
}

void H3Session::wake() {
  // Skipping the wake loses nothing, because waitReceivable() looks at the queue and at ended_
  // before it starts to wait.
  if (waiters_ != 0) wakeup_.wakeAll();
}

void H3Session::wakeSenders() {
  if (sendWaiters_ != 0) sendWakeup_.wakeAll();
}

// ---- H3Connection ----

H3Connection::H3Connection(asio::any_io_executor executor, H3Options options)
    : executor_(std::move(executor)),
      options_(options),
      outcomeEvent_(executor_) {}

H3Connection::~H3Connection() = default;

// Together with onHandshakeCompleted() this covers both orders: whichever of the two comes second
// opens the local streams.
void H3Connection::attach(quic::QuicConnection* connection) {
  if (closed_) return;
  quic_ = connection;
  if (handshakeDone_) openLocalStreams();
}

void H3Connection::setConnectTarget(std::string authority, std::string path) {
  authority_ = std::move(authority);
  path_ = std::move(path);
}

// Hands over the connection's owning reference, so a second call returns null. After that the
// caller's pointer decides how long the session lives.
std::shared_ptr<H3Session> H3Connection::takeClientSession() { return std::move(clientSession_); }

asio::awaitable<void> H3Connection::waitOutcome() {
  while (outcome_ == Outcome::Pending) {
    co_await outcomeEvent_.wait();
    // Without this check a cancelled wait would go round the loop and wait again. It also means
    // that the caller may get control back with outcome_ still Pending.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// The outcome changes once, from Pending to its final value, so late failures cannot undo an
// established session.
void H3Connection::setOutcome(Outcome outcome) {
  if (outcome_ != Outcome::Pending) return;
  outcome_ = outcome;
  outcomeEvent_.wakeAll();
}

void H3Connection::fail(std::string description) {
  // Checked here as well as in setOutcome(), because failure_ must keep the text of the first
  // failure. connectionError() and the onClosed() that follows it may both arrive here.
  if (outcome_ != Outcome::Pending) return;
  failure_ = std::move(description);
  setOutcome(Outcome::Failed);
}

// Starts the close but does not set closed_ itself; onClosed() does that. Callers should return
// right after it, since quic_ may already be null.
void H3Connection::connectionError(std::uint64_t code, std::string detail) {
  if (closed_) return;
  localErrorCode_ = code;
  // Stored before quic_->close(), because onClosed() can run inside that call and prefers this
  // text to the transport's own.
  localErrorDescription_ = fmt::format("HTTP/3 error {}: {}", errorName(code), detail);
  logging::logger(kLogTarget).debug("closing connection: {}", localErrorDescription_);
  if (!options_.isServer) fail(localErrorDescription_);
  if (quic_) {
    quic_->close(code, detail);  // onClosed follows, possibly at once
  }
}

void H3Connection::onHandshakeCompleted() {
  handshakeDone_ = true;
  if (quic_) openLocalStreams();
}

// A server's SETTINGS then reach the client with the handshake's reply, so
// its extended CONNECT (which must wait for them) leaves with its Finished.
void H3Connection::onEarlyStreamsAllowed() {
  if (quic_ && options_.isServer) openLocalStreams();
}

// Opens the control stream and both QPACK streams once. Several events lead here in varying order,
// so the flag is set before anything else and repeated calls return at once.
void H3Connection::openLocalStreams() {
  if (localStreamsOpen_ || closed_ || !quic_) return;
  localStreamsOpen_ = true;
  auto control = quic_->openUniStream();
  auto encoder = quic_->openUniStream();
  auto decoder = quic_->openUniStream();
  if (!control || !encoder || !decoder) {
    connectionError(error::kStreamCreation, "peer allows too few unidirectional streams");
    return;
  }
  localControl_ = *control;
  // A control stream begins with its type, and SETTINGS must be its first frame, so both go out in
  // a single write.
  Bytes head = oneVarint(stream_type::kControl);
  const Bytes settings = encodeSettingsFrame(localSettings(options_.isServer, options_.maxSessions));
  head.insert(head.end(), settings.begin(), settings.end());
  quic_->writeStream(*control, head, false);
  // These two carry just their stream type. With no dynamic table in use there are no instructions
  // to send, but the streams stay open because closing them is a connection error in HTTP/3.
  quic_->writeStream(*encoder, oneVarint(stream_type::kQpackEncoder), false);
  quic_->writeStream(*decoder, oneVarint(stream_type::kQpackDecoder), false);
  // Remember them as critical: STOP_SENDING on any of them ends the connection.
  streams_.emplace(*encoder, Stream(Kind::QpackEncoder, 0));
  streams_.emplace(*decoder, Stream(Kind::QpackDecoder, 0));
  streams_.emplace(*control, Stream(Kind::Control, 0));
  // Covers SETTINGS that came before the local streams were open, when onPeerSettings() could not
  // send the request. If those settings were unsuitable the outcome is already Failed and no
  // CONNECT is sent.
  if (!options_.isServer && peerSettingsReceived_ && outcome_ == Outcome::Pending) sendConnect();
}

// Entry point for stream bytes: finds or creates the stream's record, feeds it the data, then
// deals with the end of the stream. The data goes first so that a frame completed by the final
// bytes still counts.
void H3Connection::onStreamData(std::int64_t id, ByteView data, bool fin) {
  if (closed_ || !quic_) return;
  if (!localStreamsOpen_ && quic_ && quic_->isEstablished()) openLocalStreams();
  if (closed_) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    if (!isPeerInitiated(id)) return;  // a stream of ours we no longer track
    if (data.empty() && fin) return;
    // The 3 leaves room for this side's own control, encoder and decoder streams, which share the
    // map. With maxPeerStreams 100, a new stream is refused once 103 are tracked.
    if (streams_.size() >= options_.maxPeerStreams + 3) {
      connectionError(error::kExcessiveLoad, "too many streams");
      return;
    }
    it = streams_.emplace(id, Stream(isUni(id) ? Kind::PendingUni : Kind::PendingBidi, options_.maxFramePayload)).first;
  } else if (!isPeerInitiated(id) && isUni(id)) {
    return;  // our own unidirectional streams carry nothing towards us
  }
  feedStream(id, it->second, data, fin);
  if (closed_) return;
  if (fin) {
    // Looked up again because feeding can change the map: on a client, the peer's SETTINGS may add
    // the CONNECT stream.
    auto again = streams_.find(id);
    if (again != streams_.end()) {
      Stream& stream = again->second;
      switch (stream.kind) {
        case Kind::Control:
        case Kind::QpackEncoder:
        case Kind::QpackDecoder:
          connectionError(error::kClosedCriticalStream, "peer closed a critical stream");
          return;
        case Kind::Request:
        case Kind::Connect:
          // A request stream may end just between frames; a frame cut short by the end is an error
          // for the whole connection.
          if (!stream.frames.atBoundary()) {
            connectionError(error::kFrame, fmt::format("stream {} ended inside a frame", id));
            return;
          }
          if (stream.session) {
            // Answers with this side's own end of stream if that has not been sent yet, and must
            // come before the erase below, which destroys the stream record.
            sessionStreamEnded(id, stream, "CONNECT stream finished by peer");
          } else if (stream.kind == Kind::Connect) {
            fail("CONNECT stream ended without a response");
          }
          break;
        default: break;
      }
      if (closed_) return;
      streams_.erase(id);
    }
  }
}

// Decides what a new stream is from its leading varint, then passes the rest to the frame reader.
// The kind stays pending while the varint is incomplete.
void H3Connection::feedStream(std::int64_t id, Stream& stream, ByteView data, bool fin) {
  if (stream.kind == Kind::PendingUni || stream.kind == Kind::PendingBidi) {
    // Takes one byte at a time, since the varint may be split over several calls. A first byte of
    // 0x40 announces two bytes, so after that byte alone the stream keeps waiting.
    while (!data.empty() && (stream.first.empty() || stream.first.size() < varintLengthFromFirstByte(stream.first[0]))) {
      stream.first.push_back(data[0]);
      data = data.subspan(1);
    }
    if (stream.first.empty() || stream.first.size() < varintLengthFromFirstByte(stream.first[0])) return;
    const std::uint64_t type = readVarint(stream.first)->value;
    // On a unidirectional stream the varint is a stream type and is used up here. On a
    // bidirectional one it is normally the type of the first frame and has to reach the frame
    // reader as well.
    if (stream.kind == Kind::PendingUni) {
      stream.first.clear();
      switch (type) {
        case stream_type::kControl:
          // The flag belongs to the connection, not to the stream record, so a second control
          // stream is caught whatever has become of the first.
          if (peerControlSeen_) return connectionError(error::kStreamCreation, "second control stream");
          peerControlSeen_ = true;
          stream.kind = Kind::Control;
          break;
        case stream_type::kQpackEncoder:
          if (peerEncoderSeen_) return connectionError(error::kStreamCreation, "second QPACK encoder stream");
          peerEncoderSeen_ = true;
          stream.kind = Kind::QpackEncoder;
          break;
        case stream_type::kQpackDecoder:
          if (peerDecoderSeen_) return connectionError(error::kStreamCreation, "second QPACK decoder stream");
          peerDecoderSeen_ = true;
          stream.kind = Kind::QpackDecoder;
          break;
        case stream_type::kPush:
          if (options_.isServer) return connectionError(error::kStreamCreation, "push stream from a client");
          return connectionError(error::kId, "push stream although no MAX_PUSH_ID was sent");
        default:
          // WebTransport, grease and unknown stream types: not ours to read.
          quic_->stopSending(id, error::kStreamCreation);
          stream.kind = Kind::Ignored;
          return;
      }
    } else {
      if (type == stream_type::kWebTransportBidi) {
        quic_->resetStream(id, error::kWebTransportStreamRejected);
        stream.kind = Kind::Ignored;
        return;
      }
      if (!options_.isServer) {
        return connectionError(error::kStreamCreation, "server-initiated bidirectional stream");
      }
      stream.kind = Kind::Request;
      Bytes first = std::move(stream.first);
      stream.first.clear();
      // Gives back the bytes taken for the type check, ahead of the remaining data, so that the
      // reader sees the first frame whole. They are moved to a local first, leaving stream.first
      // empty.
      feedFrames(id, stream, first);
      if (closed_ || stream.kind != Kind::Request) return;
    }
  }
  switch (stream.kind) {
    case Kind::Control:
    case Kind::Request:
    case Kind::Connect: feedFrames(id, stream, data); break;
    default: break;  // QPACK streams: without a dynamic table there is nothing to act on
  }
}

// Frames on the peer's control stream.
struct H3Connection::ControlSink {
  H3Connection& c;
  // Judges a frame by its type before its payload is handled. SETTINGS must come first and just
  // once, so peerSettingsReceived_ serves both checks.
  PayloadPolicy onStart(std::uint64_t type, std::uint64_t) {
    if (!c.peerSettingsReceived_ && type != frame::kSettings) {
      c.connectionError(error::kMissingSettings, "first frame on the control stream is not SETTINGS");
      return PayloadPolicy::Reject;
    }
    switch (type) {
      case frame::kSettings:
        if (c.peerSettingsReceived_) {
          c.connectionError(error::kFrameUnexpected, "second SETTINGS frame");
          return PayloadPolicy::Reject;
        }
        return PayloadPolicy::Buffer;
      case frame::kData:
      case frame::kHeaders:
      case frame::kPushPromise:
        c.connectionError(error::kFrameUnexpected, fmt::format("frame 0x{:x} on the control stream", type));
        return PayloadPolicy::Reject;
      case frame::kMaxPushId:
        if (!c.options_.isServer) {
          c.connectionError(error::kFrameUnexpected, "MAX_PUSH_ID from a server");
          return PayloadPolicy::Reject;
        }
        return PayloadPolicy::Buffer;
      case frame::kGoaway:
      case frame::kCancelPush: return PayloadPolicy::Buffer;
      default:
        if (frame::isReservedHttp2(type)) {
          c.connectionError(error::kFrameUnexpected, fmt::format("HTTP/2 frame type 0x{:x}", type));
          return PayloadPolicy::Reject;
        }
        return PayloadPolicy::Skip;  // grease and extensions
    }
  }
  bool onRecord(std::uint64_t type, ByteView payload) {
    c.onControlFrame(type, payload);
    // Stops the reader once the handler has closed the connection, so that later frames in the
    // same data are not acted upon.
    return !c.closed_;
  }
  bool onPiece(std::uint64_t, ByteView, bool) { return true; }
};

// Frames on a request (server) or CONNECT (client) stream.
struct H3Connection::RequestSink {
  H3Connection& c;
  std::int64_t id;
  Stream& stream;
  // A handler may have refused the request and set the kind to Ignored, or closed the connection.
  // In both cases the remaining frames no longer matter.
  bool go() const { return !c.closed_ && (stream.kind == Kind::Request || stream.kind == Kind::Connect); }
  PayloadPolicy onStart(std::uint64_t type, std::uint64_t) {
    switch (type) {
      // After the final headers a further HEADERS frame holds trailers, which are not used. An
      // interim response leaves headersDone false, so the frame after it is still read.
      case frame::kHeaders: return stream.headersDone ? PayloadPolicy::Skip : PayloadPolicy::Buffer;
      case frame::kData:
        if (!stream.headersDone) {
          c.connectionError(error::kFrameUnexpected, "DATA before HEADERS");
          return PayloadPolicy::Reject;
        }
        // DATA is handled in pieces and not collected, because the capsules inside need not line
        // up with the frames around them.
        return PayloadPolicy::Stream;
      case frame::kPushPromise:
        if (!c.options_.isServer) {
          c.connectionError(error::kId, "PUSH_PROMISE although no MAX_PUSH_ID was sent");
          return PayloadPolicy::Reject;
        }
        [[fallthrough]];
      case frame::kSettings:
      case frame::kGoaway:
      case frame::kMaxPushId:
      case frame::kCancelPush:
        c.connectionError(error::kFrameUnexpected, fmt::format("frame 0x{:x} on a request stream", type));
        return PayloadPolicy::Reject;
      default:
        if (frame::isReservedHttp2(type)) {
          c.connectionError(error::kFrameUnexpected, fmt::format("HTTP/2 frame type 0x{:x}", type));
          return PayloadPolicy::Reject;
        }
        return PayloadPolicy::Skip;
    }
  }
  bool onRecord(std::uint64_t type, ByteView payload) {
    if (type == frame::kHeaders) {
      if (stream.kind == Kind::Request) c.onRequestHeaders(id, stream, payload);
      else c.onResponseHeaders(id, stream, payload);
    }
    return go();
  }
  bool onPiece(std::uint64_t type, ByteView piece, bool) {
    // Once the session has ended, further DATA is still consumed but no longer interpreted.
    if (type == frame::kData && stream.session && !stream.session->ended_) c.onCapsuleData(stream, piece);
    return go();
  }
};

struct H3Connection::CapsuleSink {
  H3Connection& c;
  Stream& stream;
  PayloadPolicy onStart(std::uint64_t type, std::uint64_t) {
    // DRAIN asks us to wind down; the link has nothing to drain, so like
    // unknown and grease capsules it is skipped.
    return type == capsule::kCloseWebTransportSession ? PayloadPolicy::Buffer : PayloadPolicy::Skip;
  }
  bool onRecord(std::uint64_t type, ByteView value) {
    if (type != capsule::kCloseWebTransportSession || !stream.session) return true;
    auto close = decodeCloseCapsule(value);
    const std::int64_t id = stream.session->streamId_;
    if (!close) {
      c.quic_->resetStream(id, error::kMessage);
      // Set before sessionStreamEnded(), which would otherwise try to finish a stream that has
      // just been reset.
      stream.session->localClosed_ = true;
      c.sessionStreamEnded(id, stream, "malformed CLOSE_WEBTRANSPORT_SESSION capsule from peer");
      return false;
    }
    // Here localClosed_ is left alone, so a session still open on this side answers the peer's
    // close by finishing its own half of the stream.
    c.sessionStreamEnded(
        id, stream,
        fmt::format("session closed by peer: code {}, reason \"{}\"", close->code, escapeForLog(close->reason)));
    return false;
  }
  bool onPiece(std::uint64_t, ByteView, bool) { return true; }
};

// Picks the rules by stream kind; the reader itself lives in the stream, so a frame may be spread
// over many calls.
void H3Connection::feedFrames(std::int64_t id, Stream& stream, ByteView data) {
  FeedStatus status;
  if (stream.kind == Kind::Control) {
    ControlSink sink{*this};
    status = stream.frames.feed(data, sink);
  } else {
    RequestSink sink{*this, id, stream};
    status = stream.frames.feed(data, sink);
  }
  if (status == FeedStatus::TooLarge) {
    connectionError(error::kExcessiveLoad, fmt::format("frame on stream {} exceeds {} bytes", id, options_.maxFramePayload));
  }
}

void H3Connection::onCapsuleData(Stream& stream, ByteView piece) {
  CapsuleSink sink{*this, stream};
  // An oversized close capsule ends the session in the same way as an undecodable one. It costs
  // the session and not the connection, unlike an oversized frame.
  if (stream.capsules.feed(piece, sink) == FeedStatus::TooLarge && stream.session && !closed_) {
    const std::int64_t id = stream.session->streamId_;
    quic_->resetStream(id, error::kMessage);
    stream.session->localClosed_ = true;
    sessionStreamEnded(id, stream, "malformed CLOSE_WEBTRANSPORT_SESSION capsule from peer");
  }
}

void H3Connection::onControlFrame(std::uint64_t type, ByteView payload) {
  switch (type) {
    case frame::kSettings: onPeerSettings(payload); break;
    case frame::kGoaway: {
      auto id = readVarint(payload);
      // The payload must be exactly one varint: a one-byte varint in a two-byte payload is
      // malformed. CANCEL_PUSH and MAX_PUSH_ID are held to the same rule.
      if (!id || id->length != payload.size()) return connectionError(error::kFrame, "malformed GOAWAY");
      // Running sessions go on; this side opens no further ones anyway.
      goawayReceived_ = true;
      break;
    }
    case frame::kCancelPush: {
      auto id = readVarint(payload);
      if (!id || id->length != payload.size()) return connectionError(error::kFrame, "malformed CANCEL_PUSH");
      if (!options_.isServer) return connectionError(error::kId, "CANCEL_PUSH although no MAX_PUSH_ID was sent");
      break;
    }
    case frame::kMaxPushId: {
      auto id = readVarint(payload);
      if (!id || id->length != payload.size()) return connectionError(error::kFrame, "malformed MAX_PUSH_ID");
      break;  // this side never pushes
    }
    default: break;
  }
}

// Client and server both wait for this. The client checks that the server can carry sessions and
// then sends its CONNECT, while the server answers the requests it had to hold back.
void H3Connection::onPeerSettings(ByteView payload) {
  auto decoded = decodeSettings(payload);
  if (auto* bad = std::get_if<SettingsDecodeError>(&decoded)) return connectionError(bad->code, bad->detail);
  peerSettings_ = interpretSettings(std::get<Settings>(decoded));
  peerSettingsReceived_ = true;
  if (!options_.isServer) {
    if (!peerSettings_.connectProtocol && !peerSettings_.webTransport) {
      return fail("server does not support WebTransport (no extended CONNECT or WebTransport setting)");
    }
    if (!peerSettings_.h3Datagram) return fail("server does not support HTTP datagrams");
    // If the local streams are not open yet, openLocalStreams() sends the CONNECT later.
    if (localStreamsOpen_) sendConnect();
    return;
  }
  // Requests that arrived before these SETTINGS.
  std::vector<std::int64_t> waiting;
  for (auto& [id, stream] : streams_) {
    if (stream.pendingRequest) waiting.push_back(id);
  }
  for (std::int64_t id : waiting) {
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.pendingRequest) continue;
    // Moved out and cleared before handling, so the same request cannot be answered twice.
    HeaderList headers = std::move(*it->second.pendingRequest);
    it->second.pendingRequest.reset();
    handleRequest(id, it->second, headers);
    if (closed_) return;
  }
}

void H3Connection::sendConnect() {
  if (connectStream_ >= 0 || closed_ || !quic_ || outcome_ != Outcome::Pending) return;
  auto id = quic_->openBidiStream();
  if (!id) return fail("server allows no request streams");
  connectStream_ = *id;
  Stream& stream = streams_.emplace(*id, Stream(Kind::Connect, options_.maxFramePayload)).first->second;
  (void)stream;
  HeaderList request{
      {":method", "CONNECT"},
      {":protocol", "webtransport"},
      {":scheme", "https"},
      {":authority", authority_},
      {":path", path_},
      {"sec-webtransport-http3-draft02", "1"},
  };
  if (!options_.extensions.empty()) request.push_back({std::string(kExtensionsHeader), joinExtensions(options_.extensions)});
  quic_->writeStream(*id, headersFrame(request), false);
}

void H3Connection::onResponseHeaders(std::int64_t id, Stream& stream, ByteView block) {
  auto decoded = decodeHeaderBlock(block, options_.maxFieldSectionSize);
  if (auto* bad = std::get_if<HeaderDecodeError>(&decoded)) return connectionError(bad->code, bad->detail);
  const HeaderList& headers = std::get<HeaderList>(decoded);
  auto statusText = findHeader(headers, ":status");
  int status = 0;
  if (!statusText || statusText->size() != 3 ||
      std::from_chars(statusText->data(), statusText->data() + 3, status).ec != std::errc{} || status < 100) {
    quic_->resetStream(id, error::kMessage);
    stream.kind = Kind::Ignored;
    return fail("malformed CONNECT response (no valid :status)");
  }
  if (status < 200) return;  // interim response: the final one follows
  stream.headersDone = true;
  if (status >= 300) {
    quic_->resetStream(id, error::kRequestCancelled);
    stream.kind = Kind::Ignored;
    return fail(fmt::format("refused with status {}", status));
  }
  auto session = std::make_shared<H3Session>(shared_from_this(), id, path_, authority_, quic_->remoteEndpoint());
  // Only what this end asked for counts, whatever else the server names.
  if (const auto answered = findHeader(headers, kExtensionsHeader))
    session->agreedExtensions_ = pickExtensions(*answered, options_.extensions);
  sessions_.push_back(session.get());
  stream.session = session.get();
  clientSession_ = std::move(session);
  setOutcome(Outcome::Established);
}

void H3Connection::onRequestHeaders(std::int64_t id, Stream& stream, ByteView block) {
  auto decoded = decodeHeaderBlock(block, options_.maxFieldSectionSize);
  if (auto* bad = std::get_if<HeaderDecodeError>(&decoded)) return connectionError(bad->code, bad->detail);
  // Set even if the request must wait, so that DATA arriving meanwhile is not taken for a protocol
  // error.
  stream.headersDone = true;
  if (!peerSettingsReceived_) {
    // The client's SETTINGS decide whether datagrams may flow; answer once they are here.
    stream.pendingRequest = std::move(std::get<HeaderList>(decoded));
    return;
  }
  handleRequest(id, stream, std::get<HeaderList>(decoded));
}

void H3Connection::handleRequest(std::int64_t id, Stream& stream, const HeaderList& headers) {
  const auto method = findHeader(headers, ":method");
  const auto protocol = findHeader(headers, ":protocol");
  const bool webTransport =
      method == "CONNECT" && protocol && (*protocol == "webtransport" || *protocol == "webtransport-h3");
  if (!webTransport) return refuse(id, stream, 404);
  const auto scheme = findHeader(headers, ":scheme");
  const auto authority = findHeader(headers, ":authority");
  const auto path = findHeader(headers, ":path");
  if (scheme != "https" || !authority || authority->empty() || !path || path->empty()) {
    return refuse(id, stream, 400);
  }
  if (sessions_.size() >= options_.maxSessions) return refuse(id, stream, 429);
  if (options_.connectPolicy) {
    ConnectRequest request{*path, *authority, findHeader(headers, "origin"), quic_->remoteEndpoint()};
    // Only an error status may refuse: a client could take any other 2xx for a session.
    if (const int status = options_.connectPolicy(request); status != 200) {
      return refuse(id, stream, status >= 400 && status <= 599 ? status : 403);
    }
  }
  const auto asked = findHeader(headers, kExtensionsHeader);
  std::vector<std::string> agreed = asked ? pickExtensions(*asked, options_.extensions) : std::vector<std::string>{};
  respond(id, stream, 200, false, agreed);
  auto session = std::make_shared<H3Session>(shared_from_this(), id, std::string(*path), std::string(*authority),
                                             quic_->remoteEndpoint());
  session->agreedExtensions_ = std::move(agreed);
  sessions_.push_back(session.get());
  stream.session = session.get();
  if (onSession) onSession(std::move(session));
}

void H3Connection::refuse(std::int64_t id, Stream& stream, int status) {
  if (options_.counters) ++options_.counters->connectsRefused;
  respond(id, stream, status, true);
}

void H3Connection::respond(std::int64_t id, Stream& stream, int status, bool fin,
                           const std::vector<std::string>& extensions) {
  HeaderList response{{":status", std::to_string(status)}};
  if (status == 200) response.push_back({"sec-webtransport-http3-draft", "draft02"});
  // A client that asked for nothing this server uses gets the answer it always did.
  if (status == 200 && !extensions.empty()) response.push_back({std::string(kExtensionsHeader), joinExtensions(extensions)});
  quic_->writeStream(id, headersFrame(response), fin);
  stream.answered = true;
  if (fin) {
    // The rest of the request does not matter.
    quic_->stopSending(id, error::kNoError);
    stream.kind = Kind::Ignored;
  }
}

// Common end for sessions whose stream the peer finished, aborted or closed by capsule. The
// session leaves sessions_ first, so no more datagrams reach it, and this side finishes its half
// unless localClosed_ says that it already has.
void H3Connection::sessionStreamEnded(std::int64_t id, Stream& stream, std::string description) {
  H3Session* session = stream.session;
  if (!session) return;
  std::erase(sessions_, session);
  if (!session->localClosed_ && !closed_ && quic_) {
    session->localClosed_ = true;
    quic_->writeStream(id, ByteView{}, true);
  }
  session->end(std::move(description));
}

// The peer reset or stopped a request stream: a session on it ends (we
// have nothing more to say on it), a pending CONNECT is refused.
void H3Connection::peerAbortedRequest(std::int64_t id, Stream& stream, std::string_view how, std::uint64_t code) {
  if (stream.session) {
    stream.session->localClosed_ = true;
    quic_->resetStream(id, error::kWebTransportSessionGone);
    sessionStreamEnded(id, stream, fmt::format("CONNECT stream {} by peer (code 0x{:x})", how, code));
  } else if (stream.kind == Kind::Connect) {
    fail(fmt::format("refused: CONNECT stream {} by server (code 0x{:x})", how, code));
  }
}

H3Connection::Stream* H3Connection::knownStream(std::int64_t id) {
  if (closed_ || !quic_) return nullptr;
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void H3Connection::onStreamReset(std::int64_t id, std::uint64_t code) {
  Stream* stream = knownStream(id);
  if (!stream) return;
  if (isCritical(stream->kind)) return connectionError(error::kClosedCriticalStream, "peer reset a critical stream");
  if (isRequest(stream->kind)) peerAbortedRequest(id, *stream, "reset", code);
  if (!closed_) streams_.erase(id);
}

void H3Connection::onStopSending(std::int64_t id, std::uint64_t code) {
  Stream* stream = knownStream(id);
  if (!stream) return;
  if (isCritical(stream->kind)) {
    if (!isPeerInitiated(id)) connectionError(error::kClosedCriticalStream, "peer stopped a critical stream");
  } else if (isRequest(stream->kind)) {
    peerAbortedRequest(id, *stream, "stopped", code);
  }
}

// A datagram starts with its session's stream id divided by four, as a varint: stream 8 is
// announced as 2. Division by four loses nothing, since client-opened bidirectional streams have
// ids that are multiples of four.
void H3Connection::onDatagram(ByteView payload) {
  auto quarter = readVarint(payload);
  if (!quarter) return;
  for (H3Session* session : sessions_) {
    if (session->quarterId() == quarter->value) {
      session->deliver(payload.subspan(quarter->length));
      // The loop must not go on after delivery: the arrival hook may close sessions and so change
      // the list being walked.
      return;
    }
  }
  // No such session (yet, or any more): dropped.
}

void H3Connection::onDatagramsWritable() {
  // The queue is shared by the connection's sessions: all may go on.
  for (H3Session* session : sessions_) session->wakeSenders();
}

// Final state change for the connection; a second call returns at once. closed_ is set and quic_
// cleared before sessions are told, so whatever they do in response cannot reach the transport.
void H3Connection::onClosed(const quic::CloseInfo& info) {
  if (closed_ && !quic_) return;
  closed_ = true;
  // Taken while the transport is still reachable, so that repairCounters() keeps giving the last
  // values after the close.
  if (quic_) repairAtClose_ = quic_->datagramRepairCounters();
  quic_ = nullptr;
  closeDescription_ = localErrorDescription_.empty() ? describeClose(info) : localErrorDescription_;
  fail(closeDescription_);
  // Moved out so that a session released during the loop does not alter the vector being walked.
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (H3Session* session : sessions) session->end(closeDescription_);
  // Breaks the session -> connection -> session cycle if nobody took the session.
  auto untaken = std::move(clientSession_);
  // This may drop the last reference to the connection itself, so it has to stay the final step,
  // with no member used after it.
  untaken.reset();
}

std::optional<SendError> H3Connection::sendSessionDatagram(const H3Session& session, ByteView payload,
                                                           std::uint64_t group) {
  if (closed_ || !quic_ || session.ended_) return SendError::NotConnected;
  if (!peerSettings_.h3Datagram) return SendError::PeerNoDatagrams;
  const std::size_t max = quic_->maxDatagramPayload();
  if (max == 0) return SendError::PeerNoDatagrams;
  std::uint8_t quarter[quic::QuicConnection::kMaxDatagramHead];
  const std::size_t prefix = writeVarint(quarter, session.quarterId());
  if (prefix + payload.size() > max) return SendError::TooLarge;
  return quic_->sendDatagram(ByteView(quarter, prefix), payload, group);
}

std::size_t H3Connection::maxSessionDatagramPayload(const H3Session& session) const {
  if (closed_ || !quic_ || session.ended_ || !peerSettings_.h3Datagram) return 0;
  const std::size_t max = quic_->maxDatagramPayload();
  const std::size_t prefix = varintLength(session.quarterId());
  // The comparison guards the unsigned subtraction, which would wrap to a huge size if the limit
  // were smaller than the prefix.
  return max > prefix ? max - prefix : 0;
}

bool H3Connection::sessionCanSendDatagram(const H3Session& session) const {
  // Saying true here also keeps waitSendable() from suspending on a session that is already over.
  if (closed_ || !quic_ || session.ended_) return true;  // sendDatagram says why it cannot
  return quic_->datagramQueueHasRoom();
}

DatagramRepairCounters H3Connection::repairCounters() const {
  return quic_ ? quic_->datagramRepairCounters() : repairAtClose_;
}

std::optional<std::chrono::nanoseconds> H3Connection::sessionRepairDeadline(const H3Session& session) const {
  if (closed_ || !quic_ || session.ended_) return std::nullopt;
  return quic_->datagramRepairDeadline();
}

std::size_t H3Connection::sessionQueuedDatagrams(const H3Session& session) const {
  // One QUIC connection per session: its queue is the session's.
  if (closed_ || !quic_ || session.ended_) return 0;
  return quic_->queuedDatagrams();
}

std::optional<RttStats> H3Connection::sessionRttStats(const H3Session& session) const {
  if (closed_ || !quic_ || session.ended_) return std::nullopt;
  return quic_->rttStats();
}

void H3Connection::closeSession(H3Session& session, std::uint32_t code, std::string_view reason) {
  if (session.localClosed_ || session.ended_) return;
  session.localClosed_ = true;
  std::erase(sessions_, &session);
  // Capsule and end of stream go in one write, since nothing may follow the close capsule.
  if (!closed_ && quic_) quic_->writeStream(session.streamId_, dataFrame(encodeCloseCapsule(code, reason)), true);
  // Escaped like a peer's: the description is documented as safe to log whatever the caller passed.
  session.end(fmt::format("session closed by this side: code {}, reason \"{}\"", code,
                          escapeForLog(utf8Prefix(reason, capsule::kMaxCloseReason))));
}

// Last call from a dying session: clears both raw pointers to it before anything else. It may come
// after the stream record is gone, which the lookup allows for.
void H3Connection::sessionReleased(H3Session& session) {
  std::erase(sessions_, &session);
  if (auto it = streams_.find(session.streamId_); it != streams_.end() && it->second.session == &session) {
    it->second.session = nullptr;
  }
  if (closed_ || !quic_) return;
  // A session dropped without close() is still ended properly towards the peer, with code 0 and no
  // reason.
  if (!session.localClosed_ && !session.ended_) {
    session.localClosed_ = true;
    quic_->writeStream(session.streamId_, dataFrame(encodeCloseCapsule(0, "")), true);
  }
  // A client connection carries a single session, so it has no further use once that session is
  // released.
  if (!options_.isServer) quic_->close(error::kNoError, "");
}

}  // namespace tolvane::transport::h3
