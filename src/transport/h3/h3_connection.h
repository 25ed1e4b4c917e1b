#pragma once
// The HTTP/3 side of one QUIC connection, for both roles, carrying
// WebTransport sessions that use datagrams only.
//
// It speaks just enough HTTP/3: control stream and SETTINGS, QPACK without
// a dynamic table, extended CONNECT, capsules on the CONNECT stream and
// datagrams tagged with the quarter stream id. Anything else a peer sends is
// skipped where HTTP/3 allows it and ends the connection with the matching
// error code otherwise. Every buffer it keeps is bounded.
//
// How sessions end (SessionEnded::description):
//   session closed by peer: code N, reason "..."   CLOSE_WEBTRANSPORT_SESSION
//   session closed by this side: code N, reason "..."
//   CONNECT stream finished by peer / reset by peer (code 0x..) / stopped by peer (code 0x..)
//   malformed CLOSE_WEBTRANSPORT_SESSION capsule from peer
//   HTTP/3 error H3_...: <detail>                  this side closed the connection
//   idle timeout, connection closed by peer: code 0x.. (H3_...), reason "...", ...
//                                                  the QUIC connection ended (describeClose)
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/wake_event.h"
#include "transport/h3/h3_codec.h"
#include "transport/h3/qpack.h"
#include "transport/quic/quic_connection.h"
#include "transport/webtransport.h"

namespace tolvane::transport::h3 {

struct H3Options {
  bool isServer = false;
  std::size_t maxSessions = 16;             // live sessions a server accepts per connection
  std::size_t maxFramePayload = 16 * 1024;  // bound of a buffered frame (HEADERS, SETTINGS, ...)
  std::size_t maxFieldSectionSize = 16 * 1024;
  std::size_t maxPeerStreams = 256;         // peer-opened streams tracked at once
  std::size_t maxQueuedDatagrams = 4096;    // received, not yet taken; oldest dropped beyond
  std::size_t maxQueuedBytes = 8 * 1024 * 1024;
  // Server: decides each well-formed CONNECT (empty: all accepted).
  ConnectPolicy connectPolicy;
  // Server: counts refused CONNECTs (may be null).
  std::shared_ptr<ServerCounters> counters;
  // Wire extensions this end can use: the client asks for them in its
  // CONNECT, the server agrees to those a client asks for.
  std::vector<std::string> extensions;
};

class H3Connection;

// FIFO of received datagrams on a ring of vectors: after warm-up, queueing a
// datagram allocates nothing beyond its own payload vector.
class DatagramRing {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  Bytes& front() { return slots_[head_]; }
  void push(Bytes datagram, std::size_t maxSlots);  // caller keeps size() < maxSlots
  Bytes pop();

 private:
  std::vector<Bytes> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// One WebTransport session on a CONNECT stream. Also serves as the client's
// DatagramSession (the ServerSession extras are then merely informative).
class H3Session final : public ServerSession {
 public:
  H3Session(std::shared_ptr<H3Connection> connection, std::int64_t streamId, std::string path, std::string authority,
            asio::ip::udp::endpoint peer);
  ~H3Session() override;

  std::optional<SendError> sendDatagram(ByteView payload) override;
  std::optional<SendError> sendGroupedDatagram(ByteView payload, std::uint64_t group) override;
  std::optional<Bytes> tryReceiveDatagram() override;
  std::optional<SessionEnded> ended() const override { return ended_; }
  asio::awaitable<void> waitReceivable() override;
  bool setArrivalHook(std::function<void()> hook) override {
    arrivalHook_ = std::move(hook);
    return true;
  }
  std::size_t maxDatagramPayload() const override;
  bool canSendDatagram() const override;
  asio::awaitable<void> waitSendable() override;
  std::optional<RttStats> rttStats() const override;
  std::size_t queuedDatagrams() const override;
  DatagramRepairCounters repairCounters() const override;
  std::optional<std::chrono::nanoseconds> repairDeadline() const override;
  bool extensionAgreed(std::string_view name) const override;

  const std::string& path() const override { return path_; }
  const std::string& authority() const override { return authority_; }
  asio::ip::udp::endpoint peer() const override { return peer_; }
  void close(std::uint32_t code, std::string_view reason) override;

  std::int64_t streamId() const { return streamId_; }
  std::uint64_t quarterId() const { return static_cast<std::uint64_t>(streamId_) / 4; }
  // Client: the session keeps its QUIC connection; releasing it closes that.
  void adoptConnection(std::shared_ptr<quic::QuicConnection> owner) { owner_ = std::move(owner); }
  // Datagrams dropped because the receive queue was full (oldest first).
  std::uint64_t droppedDatagrams() const { return dropped_; }

 private:
  friend class H3Connection;
  void deliver(ByteView payload);
  void end(std::string description);
  void wake();
  void wakeSenders();

  std::shared_ptr<H3Connection> connection_;
  std::int64_t streamId_;
  std::string path_;
  std::string authority_;
  asio::ip::udp::endpoint peer_;
  std::optional<SessionEnded> ended_;
  DatagramRing queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::function<void()> arrivalHook_;
  WakeEvent wakeup_;
  std::size_t waiters_ = 0;
  WakeEvent sendWakeup_;
  std::size_t sendWaiters_ = 0;
  bool localClosed_ = false;  // our CLOSE capsule / FIN is out
  std::shared_ptr<quic::QuicConnection> owner_;
  std::vector<std::string> agreedExtensions_;  // both ends announced these
};

class H3Connection final : public quic::QuicConnectionHandler, public std::enable_shared_from_this<H3Connection> {
 public:
  H3Connection(asio::any_io_executor executor, H3Options options);
  ~H3Connection() override;

  // The QUIC connection, held by raw pointer: the QUIC layer owns it (client:
  // through the session's adoptConnection) and it outlives every callback.
  void attach(quic::QuicConnection* connection);

  // Client: the CONNECT target, sent once the server's SETTINGS allow it.
  void setConnectTarget(std::string authority, std::string path);
  enum class Outcome { Pending, Established, Failed };
  Outcome outcome() const { return outcome_; }
  const std::string& failure() const { return failure_; }
  // Client: the established session, handed over once.
  std::shared_ptr<H3Session> takeClientSession();
  // Completes once outcome() is not Pending (or at once).
  asio::awaitable<void> waitOutcome();

  // Server: each established session (after the 200 answer).
  std::function<void(std::shared_ptr<H3Session>)> onSession;

  bool isClosed() const { return closed_; }
  // Why the connection ended (empty while it is open).
  const std::string& closeDescription() const { return closeDescription_; }
  // Last H3 error this side closed the connection with (0 if none).
  std::uint64_t localErrorCode() const { return localErrorCode_; }
  const PeerSettings& peerSettings() const { return peerSettings_; }
  bool peerSettingsReceived() const { return peerSettingsReceived_; }

  // QuicConnectionHandler
  void onHandshakeCompleted() override;
  void onEarlyStreamsAllowed() override;
  void onStreamData(std::int64_t streamId, ByteView data, bool fin) override;
  void onStreamReset(std::int64_t streamId, std::uint64_t appErrorCode) override;
  void onStopSending(std::int64_t streamId, std::uint64_t appErrorCode) override;
  void onDatagram(ByteView payload) override;
  void onDatagramsWritable() override;
  void onClosed(const quic::CloseInfo& info) override;

 private:
  friend class H3Session;
  enum class Kind {
    PendingUni,    // peer uni stream, type not read yet
    PendingBidi,   // peer bidi stream, first varint not read yet
    Control,
    QpackEncoder,
    QpackDecoder,
    Ignored,
    Request,       // server: a client's request stream
    Connect,       // client: our CONNECT stream
  };
  struct Stream {
    explicit Stream(Kind k, std::size_t maxFrame) : kind(k), frames(maxFrame), capsules(4 + capsule::kMaxCloseReason) {}
    Kind kind;
    Bytes first;  // the partial first varint of a peer stream
    TlvReader frames;
    TlvReader capsules;
    bool headersDone = false;  // request / response header section seen
    bool answered = false;     // server: response sent
    std::optional<HeaderList> pendingRequest;  // server: waiting for the peer's SETTINGS
    H3Session* session = nullptr;
  };
  struct ControlSink;
  struct RequestSink;
  struct CapsuleSink;

  static bool isUni(std::int64_t id) { return (id & 0x2) != 0; }
  bool isPeerInitiated(std::int64_t id) const { return ((id & 0x1) != 0) != options_.isServer; }

  void openLocalStreams();
  void feedStream(std::int64_t id, Stream& stream, ByteView data, bool fin);
  void feedFrames(std::int64_t id, Stream& stream, ByteView data);
  void onControlFrame(std::uint64_t type, ByteView payload);
  void onPeerSettings(ByteView payload);
  void onRequestHeaders(std::int64_t id, Stream& stream, ByteView block);
  void onResponseHeaders(std::int64_t id, Stream& stream, ByteView block);
  void handleRequest(std::int64_t id, Stream& stream, const HeaderList& headers);
  void respond(std::int64_t id, Stream& stream, int status, bool fin, const std::vector<std::string>& extensions = {});
  void refuse(std::int64_t id, Stream& stream, int status);  // answers and ends the request
  void sendConnect();
  void onCapsuleData(Stream& stream, ByteView piece);
  void sessionStreamEnded(std::int64_t id, Stream& stream, std::string description);
  static bool isCritical(Kind kind) {
    return kind == Kind::Control || kind == Kind::QpackEncoder || kind == Kind::QpackDecoder;
  }
  static bool isRequest(Kind kind) { return kind == Kind::Request || kind == Kind::Connect; }
  // The stream a peer's signal on `id` is about; null once the connection
  // is closed or detached, or for a stream it no longer knows.
  Stream* knownStream(std::int64_t id);
  void peerAbortedRequest(std::int64_t id, Stream& stream, std::string_view how, std::uint64_t code);
  void finishSessionStream(H3Session& session);

  void connectionError(std::uint64_t code, std::string detail);
  void fail(std::string description);  // client: connect failed
  void setOutcome(Outcome outcome);

  // Session hooks
  std::optional<SendError> sendSessionDatagram(const H3Session& session, ByteView payload, std::uint64_t group);
  std::size_t maxSessionDatagramPayload(const H3Session& session) const;
  bool sessionCanSendDatagram(const H3Session& session) const;
  std::optional<RttStats> sessionRttStats(const H3Session& session) const;
  std::optional<std::chrono::nanoseconds> sessionRepairDeadline(const H3Session& session) const;
  std::size_t sessionQueuedDatagrams(const H3Session& session) const;
  // The connection's: its sessions share one QUIC connection's repairs.
  DatagramRepairCounters repairCounters() const;
  void closeSession(H3Session& session, std::uint32_t code, std::string_view reason);
  void sessionReleased(H3Session& session);

  asio::any_io_executor executor_;
  H3Options options_;
  quic::QuicConnection* quic_ = nullptr;
  bool handshakeDone_ = false;
  bool localStreamsOpen_ = false;
  bool closed_ = false;
  std::string closeDescription_;
  DatagramRepairCounters repairAtClose_;  // what the QUIC connection had counted when it ended
  std::uint64_t localErrorCode_ = 0;
  std::string localErrorDescription_;

  std::unordered_map<std::int64_t, Stream> streams_;
  std::int64_t localControl_ = -1;
  bool peerControlSeen_ = false;
  bool peerEncoderSeen_ = false;
  bool peerDecoderSeen_ = false;
  bool peerSettingsReceived_ = false;
  PeerSettings peerSettings_;
  bool goawayReceived_ = false;

  std::vector<H3Session*> sessions_;  // live sessions, for datagram dispatch

  // Client
  std::string authority_;
  std::string path_;
  std::int64_t connectStream_ = -1;
  Outcome outcome_ = Outcome::Pending;
  std::string failure_;
  std::shared_ptr<H3Session> clientSession_;
  WakeEvent outcomeEvent_;
};

// The description of a QUIC-level close as sessions report it.
std::string describeClose(const quic::CloseInfo& info);

}  // namespace tolvane::transport::h3
