#pragma once
// The boundary between the QUIC layer (ngtcp2 + GnuTLS, this folder) and the
// HTTP/3 layer above it (../h3). Nothing outside src/transport/quic includes
// an ngtcp2 header, so moving to another ngtcp2 version stays local.
//
// Threading: one executor; every call and callback happens on it.
// Re-entrancy: every QuicConnection method may be called from inside a
// QuicConnectionHandler callback; packets are written after the current
// event has been processed, never from inside the callback.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "transport/webtransport.h"

namespace tolvane::transport::quic {

// How a connection ended, as the layer above needs to describe it.
struct CloseInfo {
  enum class Kind {
    IdleTimeout,        // no packets for the idle time-out
    HandshakeTimeout,   // the handshake did not finish in time
    HandshakeFailed,    // TLS failure, e.g. certificate rejected (detail says why)
    PeerClosed,         // CONNECTION_CLOSE from the peer
    LocalClosed,        // close() was called or the last handle released
    NetworkError,       // the socket failed
    NoProgress,         // data waited and nothing was acknowledged for the progress time-out
  };
  Kind kind = Kind::LocalClosed;
  bool isApplicationError = false;  // the code is an application (HTTP/3) code
  std::uint64_t errorCode = 0;
  std::string reason;               // the peer's reason phrase (escaped for logs), or our detail
  // A human-readable summary, e.g. "connection closed by peer: code 0x100",
  // "idle timeout", "certificate rejected: validity period longer than 14 days".
  std::string description;
};

class QuicConnectionHandler;

// What the QUIC layer offers for one connection.
class QuicConnection {
 public:
  virtual ~QuicConnection() = default;

  virtual bool isServer() const = 0;
  virtual bool isEstablished() const = 0;  // handshake completed and not closed
  virtual bool isClosed() const = 0;

  virtual void setHandler(std::shared_ptr<QuicConnectionHandler> handler) = 0;

  // Opens a locally initiated stream; nullopt when the peer's limit is reached
  // or the connection is not established.
  virtual std::optional<std::int64_t> openBidiStream() = 0;
  virtual std::optional<std::int64_t> openUniStream() = 0;

  // Queues bytes on a stream (copied; sent under flow control, retransmitted
  // as needed). `fin` ends our direction after them. Writes to a stream that
  // was reset or to a closed connection are dropped.
  virtual void writeStream(std::int64_t streamId, ByteView data, bool fin) = 0;

  // RESET_STREAM (our direction) and STOP_SENDING (theirs) with an
  // application error code.
  virtual void resetStream(std::int64_t streamId, std::uint64_t appErrorCode) = 0;
  // STOP_SENDING only: the peer should stop sending on this stream.
  virtual void stopSending(std::int64_t streamId, std::uint64_t appErrorCode) = 0;

  // Sends one QUIC DATAGRAM frame whose payload is `head` followed by
  // `body`: a layer above that tags each datagram (HTTP/3's quarter stream
  // id) passes its tag apart, and nothing is copied only to join the two.
  // Both are copied. `head` is at most kMaxDatagramHead bytes (longer:
  // TooLarge). QUIC does not retransmit it; the connection sends it again
  // itself when it is found lost while young (TransportSettings::repair).
  // `repairGroup` (non-zero) ties it to the others of that group: once one
  // of them is lost beyond repair, the rest are not repaired.
  virtual std::optional<SendError> sendDatagram(ByteView head, ByteView body, std::uint64_t repairGroup) = 0;
  std::optional<SendError> sendDatagram(ByteView payload, std::uint64_t repairGroup) {
    return sendDatagram({}, payload, repairGroup);
  }
  std::optional<SendError> sendDatagram(ByteView payload) { return sendDatagram({}, payload, 0); }
  // Room for a QUIC variable-length integer.
  static constexpr std::size_t kMaxDatagramHead = 8;
  // Largest DATAGRAM payload that fits in one packet on this path towards
  // this peer now; 0 if the peer announced no max_datagram_frame_size. It
  // rises once path MTU discovery has found the path to carry more than
  // 1200 bytes of UDP payload, so read it when sending, not once.
  virtual std::size_t maxDatagramPayload() const = 0;
  // Largest UDP payload this connection sends on its current path now:
  // 1200 until path MTU discovery confirms more (at most 1452); 0 when not
  // established.
  virtual std::size_t maxUdpPayload() const = 0;
  // False while the datagrams waiting for congestion window reach the
  // high-water mark: a sender that waits (onDatagramsWritable) loses
  // nothing, one that goes on makes the queue drop its oldest entries.
  // True when not established or closed (sendDatagram then says why).
  virtual bool datagramQueueHasRoom() const = 0;
  // Datagrams waiting to go out (repairs included).
  virtual std::size_t queuedDatagrams() const { return 0; }

  // Smoothed, minimum and variation of the round-trip time as the
  // connection's loss recovery estimates them; nullopt when not established.
  virtual std::optional<RttStats> rttStats() const = 0;

  // What repairing lost datagrams has done on this connection (kept after
  // it has closed).
  virtual DatagramRepairCounters datagramRepairCounters() const { return {}; }
  // How old a lost datagram may be and still be sent again, as the
  // connection judges it now; nullopt when it repairs nothing or is not up.
  virtual std::optional<std::chrono::nanoseconds> datagramRepairDeadline() const { return std::nullopt; }

  // CONNECTION_CLOSE with an application (HTTP/3) error code. The handler's
  // onClosed follows (LocalClosed).
  virtual void close(std::uint64_t appErrorCode, std::string_view reason) = 0;

  virtual asio::ip::udp::endpoint remoteEndpoint() const = 0;
};

// Events from the QUIC layer to the HTTP/3 layer. The QUIC layer holds the
// handler by shared_ptr; the handler must hold the connection only weakly or
// by raw pointer (the connection outlives every callback it makes).
class QuicConnectionHandler {
 public:
  virtual ~QuicConnectionHandler() = default;
  virtual void onHandshakeCompleted() = 0;
  // Servers only, before onHandshakeCompleted: the keys to send 1-RTT
  // packets are in place, so streams may be opened and written now; what
  // is written goes out with the handshake's reply (0.5-RTT data), a round
  // trip before the handshake completes.
  virtual void onEarlyStreamsAllowed() {}
  // Data on a stream (either direction type, either initiator). Flow-control
  // credit is returned at once: the handler must buffer or discard, bounded.
  virtual void onStreamData(std::int64_t streamId, ByteView data, bool fin) = 0;
  // The peer reset its sending direction (RESET_STREAM).
  virtual void onStreamReset(std::int64_t streamId, std::uint64_t appErrorCode) = 0;
  // The peer asked us to stop sending (STOP_SENDING).
  virtual void onStopSending(std::int64_t streamId, std::uint64_t appErrorCode) = 0;
  virtual void onDatagram(ByteView payload) = 0;
  // The datagram queue was full (datagramQueueHasRoom() false) and has
  // drained below its low-water mark; called after packets were written.
  virtual void onDatagramsWritable() {}
  // Exactly once, whatever the cause; no callback follows.
  virtual void onClosed(const CloseInfo& info) = 0;
};

}  // namespace tolvane::transport::quic
