#pragma once
// The QuicConnection implementation over ngtcp2 + GnuTLS (internal to
// src/transport/quic).
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/quic/datagram_queue.h"
#include "transport/quic/datagram_repair.h"
#include "transport/quic/datagram_repeat_filter.h"
#include "transport/quic/quic_clock.h"
#include "transport/quic/quic_connection.h"
#include "transport/quic/quic_endpoint.h"
#include "transport/quic/udp_socket.h"
#include "transport/tls/tls_session.h"

namespace tolvane::transport::quic {

inline constexpr std::size_t kServerCidLength = 16;
using ResetSecret = std::array<std::uint8_t, 32>;

class ConnectionCore;

// What a server connection needs from its endpoint: routing of the
// connection IDs it issues, and removal once it has finished.
class CidRegistry {
 public:
  virtual ~CidRegistry() = default;
  virtual void addCid(const std::uint8_t* cid, std::size_t length, ConnectionCore* connection) = 0;
  virtual void removeCid(const std::uint8_t* cid, std::size_t length) = 0;
  virtual void connectionFinished(ConnectionCore* connection) = 0;
  virtual void handshakeCompleted(ConnectionCore*) {}
  // Marks a new random connection ID so that its packets reach this
  // endpoint's thread.
  virtual void steerCid(std::uint8_t*, std::size_t) {}
};

class ConnectionCore final : public QuicConnection, public std::enable_shared_from_this<ConnectionCore> {
 public:
  // Never null; a connection that cannot start reports onClosed (posted).
  static std::shared_ptr<ConnectionCore> createClient(std::shared_ptr<UdpSocket> socket,
                                                      const asio::ip::udp::endpoint& remote,
                                                      const ClientTlsOptions& tls, const TransportSettings& settings,
                                                      std::shared_ptr<QuicConnectionHandler> handler);
  // Null when the Initial cannot start a connection. `originalDcid` is set
  // when the Initial carried a valid Retry token: the destination
  // connection ID of the client's first Initial, taken from that token.
  static std::shared_ptr<ConnectionCore> createServer(std::shared_ptr<UdpSocket> socket,
                                                      std::weak_ptr<CidRegistry> registry,
                                                      const ngtcp2_pkt_hd& initial,
                                                      const asio::ip::udp::endpoint& from,
                                                      std::shared_ptr<tls::ServerTlsContext> tls,
                                                      const std::string& alpn, const TransportSettings& settings,
                                                      const ResetSecret& resetSecret,
                                                      const ngtcp2_cid* originalDcid = nullptr);
  // A connection that reports `info` through onClosed at once (posted).
  static std::shared_ptr<ConnectionCore> createFailed(std::shared_ptr<UdpSocket> socket,
                                                      std::shared_ptr<QuicConnectionHandler> handler,
                                                      CloseInfo info);
  ~ConnectionCore() override;

  // Kept alive as long as the connection (the endpoint's routing state).
  void setAnchor(std::shared_ptr<void> anchor) { anchor_ = std::move(anchor); }

  // From the endpoint.
  void onPacket(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size);
  void flush();  // writes what is pending, re-arms the timer
  void onSocketFailed(std::error_code ec);
  // An ICMP port unreachable from the server before the handshake completed.
  void onRefusedDuringHandshake();
  void release();                             // the last external handle is gone
  void shutdown(std::string_view description);  // the endpoint is going away
  // Closed and past the draining period.
  bool finished() const { return lifecycle_ == Lifecycle::Finished; }
  // The handshake completed at some point (the connection may have closed since).
  bool handshakeCompleted() const { return handshakeCompleted_; }
  // What ended it, once a close is decided.
  std::optional<CloseInfo::Kind> closeKind() const {
    return close_ ? std::optional<CloseInfo::Kind>(close_->info.kind) : std::nullopt;
  }

  // QuicConnection
  bool isServer() const override { return isServer_; }
  bool isEstablished() const override { return lifecycle_ == Lifecycle::Established; }
  // Streams may be opened: established, or a server with its 1-RTT keys.
  bool streamsAllowed() const { return isEstablished() || (earlyStreams_ && lifecycle_ == Lifecycle::Handshaking); }
  bool isClosed() const override { return lifecycle_ >= Lifecycle::Closed; }
  void setHandler(std::shared_ptr<QuicConnectionHandler> handler) override;
  std::optional<std::int64_t> openBidiStream() override;
  std::optional<std::int64_t> openUniStream() override;
  void writeStream(std::int64_t streamId, ByteView data, bool fin) override;
  void resetStream(std::int64_t streamId, std::uint64_t appErrorCode) override;
  void stopSending(std::int64_t streamId, std::uint64_t appErrorCode) override;
  using QuicConnection::sendDatagram;
  std::optional<SendError> sendDatagram(ByteView head, ByteView body, std::uint64_t repairGroup) override;
  std::size_t maxDatagramPayload() const override;
  std::size_t maxUdpPayload() const override;
  bool datagramQueueHasRoom() const override;
  std::size_t queuedDatagrams() const override;
  std::optional<RttStats> rttStats() const override;
  DatagramRepairCounters datagramRepairCounters() const override { return repair_.counters(); }
  std::optional<std::chrono::nanoseconds> datagramRepairDeadline() const override;
  // Copies kept for repair now, for tests of its memory bound.
  std::size_t repairCopies() const { return repair_.heldCopies(); }
  std::size_t repairBytes() const { return repair_.heldBytes(); }
  // Received datagrams dropped as the second copy of a needless repair.
  std::uint64_t repeatsDropped() const { return repeats_.repeatsDropped(); }
  void close(std::uint64_t appErrorCode, std::string_view reason) override;
  asio::ip::udp::endpoint remoteEndpoint() const override;

 private:
  // The datagram queue's room mark for the path as it is now.
  std::size_t datagramRoom() const;
  // Only ever moves forward.
  enum class Lifecycle {
    Handshaking,
    Established,
    Closed,    // reported through onClosed; a server's stays routable for late packets
    Finished,  // past draining, or never started
  };

  // Why the connection ends. Written once where the reason is found; the
  // first writer wins, except that a close the application asked for yields
  // to a fault found before it was carried out (ngtcp2 writes nothing more
  // after its own error). Carried out once, by settle().
  struct CloseRecord {
    CloseInfo info;
    std::optional<ngtcp2_ccerr> farewell;  // the CONNECTION_CLOSE to send, without its reason
    std::string farewellReason;
    bool requested = false;  // by the application: what is queued goes out first
  };

  struct SendStream {
    std::deque<Bytes> chunks;      // never reallocated once handed to ngtcp2
    std::uint64_t baseOffset = 0;  // stream offset of chunks.front()[0]
    std::uint64_t queuedEnd = 0;   // offset after the last queued byte
    std::uint64_t sentOffset = 0;  // bytes handed to ngtcp2
    bool fin = false;
    bool finSent = false;
    bool shut = false;  // reset by us or the peer: nothing more goes out
    bool queued = false;
    std::uint64_t blockedPass = 0;
    bool hasWork() const { return !shut && (sentOffset < queuedEnd || (fin && !finSent)); }
  };

  ConnectionCore(std::shared_ptr<UdpSocket> socket, bool isServer, const TransportSettings& settings);
  static ngtcp2_callbacks callbacks(bool isServer);
  void fillSettings(ngtcp2_settings& settings) const;
  void fillParams(ngtcp2_transport_params& params) const;

  ngtcp2_path pathTo(const asio::ip::udp::endpoint& remote);
  void scheduleWrite();
  // What the packets of one writePackets() call share.
  struct WritePass {
    ngtcp2_path_storage ps;
    ngtcp2_pkt_info pi{};
    ngtcp2_tstamp ts = 0;
    std::size_t maxSize = 0;
    bool datagramTried = false;  // in the packet being built
    bool streamFirst = false;
  };
  void writePackets();
  // The packet's size, 0 when nothing more may go out now, or an ngtcp2
  // error; nullopt when a frame went in (or was dropped) and the packet is
  // still open.
  std::optional<ngtcp2_ssize> writePacket(WritePass& pass);
  std::optional<ngtcp2_ssize> writeDatagramFrame(WritePass& pass);
  std::optional<ngtcp2_ssize> writeStreamFrame(WritePass& pass, SendStream* stream, std::int64_t id);
  // Queues the packet just written to slot batchCount_; sends when full.
  bool queuePacket(const asio::ip::udp::endpoint& to, std::size_t size);
  // Sends the queued packets; false while the socket cannot take them all.
  bool sendQueued();
  std::uint8_t* slot(std::size_t index) { return sendBase_ + index * packetCapacity_; }
  // The packet slots of a write pass: the thread's buffer, lent for the
  // pass; packets the socket has not taken by its end move to our own.
  void borrowSendBuffer();
  void returnSendBuffer();
  ngtcp2_tstamp now() const { return static_cast<ngtcp2_tstamp>(clock_->now().count()); }
  // The time given to ngtcp2, which never goes back: ahead of now() only
  // while a closing connection writes what the pacer held back.
  ngtcp2_tstamp ngtcp2Now() const { return std::max(now(), closingTs_); }
  ngtcp2_tstamp nextDeadline() const;  // ngtcp2's expiry or the progress watch, whichever is first
  ngtcp2_tstamp ackAwareExpiry() const;
  void releaseDueRepairs();
  void queueRepair(OutgoingDatagram again, DatagramRepair::Time now);  // at the queue's front
  DatagramRepair::Time repairHoldoff() const;
  ngtcp2_duration smoothedRtt() const;
  bool holdLoneAck() const;  // ngtcp2's expiry, a lone ACK held for data to ride with
  void armTimer();
  void onTimer();
  // The progress watch: nothing outstanding (queued datagrams,
  // unacknowledged stream data, ack-eliciting packets in flight) restarts
  // it, so does any acknowledgement; expiring while something is
  // outstanding ends the connection. giveUpWithoutProgress is true when it
  // has ended it.
  bool somethingWaits() const;
  bool somethingOutstanding() const;
  void updateProgress(ngtcp2_tstamp ts);
  ngtcp2_tstamp progressDeadline() const;
  bool giveUpWithoutProgress(ngtcp2_tstamp ts);
  // Every entry from outside (packet, timer, write turn, API call) runs its
  // work through here: the connection stays alive meanwhile, handler
  // callbacks may re-enter any method, and a close decided on the way is
  // carried out once, when the outermost entry returns.
  template <typename Work>
  void enter(Work&& work);
  void recordClose(CloseRecord record);
  void requestClose(std::uint64_t code, std::string reason, std::optional<std::string> description);
  // A fault is recorded: nothing more is written.
  bool stopped() const { return isClosed() || (close_ && !close_->requested); }
  void settle();
  void writePacedRemainder();
  bool somethingUnsent() const;
  void handleLibError(int rv);
  void failLater(CloseInfo info);
  void reportFailure();
  void startDraining();
  void dropStreamData(SendStream& stream);
  SendStream* nextStream(std::int64_t& id);
  Bytes takeSpare(std::vector<Bytes>& spares);

  // ngtcp2 callbacks
  static int onRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                              const std::uint8_t* data, std::size_t size, void* user, void* streamUser);
  static int onAckedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size, void* user,
                               void* streamUser);
  static int onStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                           void* streamUser);
  static int onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t finalSize, std::uint64_t code, void* user,
                           void* streamUser);
  static int onExtendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t maxData, void* user,
                                   void* streamUser);
  static int onRecvDatagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data, std::size_t size,
                            void* user);
  static int onAckedDatagram(ngtcp2_conn*, std::uint64_t id, void* user);
  static int onLostDatagram(ngtcp2_conn*, std::uint64_t id, void* user);
  // How long after a datagram an identical one may be the peer's repair.
  DatagramRepeatFilter::Time repeatWindow() const;
  // How old a lost datagram may be and still go out again, on this path now.
  DatagramRepair::Time repairDeadline() const;
  static int onHandshakeCompleted(ngtcp2_conn*, void* user);
  static int onHandshakeConfirmed(ngtcp2_conn*, void* user);
  static int onTxKey(ngtcp2_conn*, ngtcp2_encryption_level level, void* user);
  static void onRand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*);
  static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                               void* user);
  static int onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int onStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  static int verifyCertificate(gnutls_session_t session);
  static int onRecvCryptoData(ngtcp2_conn* conn, ngtcp2_encryption_level level, std::uint64_t offset,
                              const std::uint8_t* data, std::size_t size, void* user);
  void releaseTls();
  static ngtcp2_conn* connFromRef(ngtcp2_crypto_conn_ref* ref);

  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<void> anchor_;
  std::weak_ptr<CidRegistry> registry_;
  const bool isServer_;
  TransportSettings settings_;
  ngtcp2_conn* conn_ = nullptr;
  tls::Session tls_;
  std::shared_ptr<tls::ClientTlsContext> clientTls_;
  std::shared_ptr<tls::ServerTlsContext> serverTls_;
  ClientTlsOptions clientOptions_;
  std::string alpn_;
  ngtcp2_crypto_conn_ref connRef_{};
  ResetSecret resetSecret_{};

  sockaddr_storage localAddr_{};
  socklen_t localAddrLen_ = 0;
  asio::ip::udp::endpoint remote_;

  std::shared_ptr<QuicConnectionHandler> handler_;
  std::shared_ptr<QuicClock> clock_;
  std::unique_ptr<QuicClock::Alarm> timer_;
  ngtcp2_tstamp armedExpiry_ = 0;
  // Packets read since the last write pass that carried stream data or a
  // datagram (see holdLoneAck()).
  bool handshakeConfirmed_ = false;
  bool packetHadContent_ = false;
  int contentSinceWrite_ = 0;
  ngtcp2_tstamp progressAt_ = 0;
  ngtcp2_tstamp closingTs_ = 0;  // last acknowledgement, or last moment nothing waited
  std::int64_t largestAcked_ = -1;  // by the peer, as the progress watch last saw it

  // kMaxBatch packet slots, sent with one system call: the thread's during
  // a write pass, our own while the socket holds packets back.
  std::uint8_t* sendBase_ = nullptr;
  std::vector<std::uint8_t> ownSendBuffer_;
  bool borrowed_ = false;
  std::size_t packetCapacity_ = 0;
  std::array<UdpSocket::Packet, UdpSocket::kMaxBatch> batch_{};
  std::size_t batchStart_ = 0;  // first packet not yet taken by the socket
  std::size_t batchCount_ = 0;
  bool waitingWritable_ = false;

  std::unordered_map<std::int64_t, SendStream> streams_;
  std::deque<std::int64_t> sendQueue_;
  std::vector<Bytes> spareChunks_;
  DatagramQueue datagrams_;
  DatagramRepair repair_;
  DatagramRepeatFilter repeats_;
  std::vector<Bytes> undecided_;  // datagrams of the packet being read that wait for its verdict
  std::uint64_t nextDatagramId_ = 0;
  std::vector<std::int64_t> stopsNoticed_;
  Bytes closePacket_;
  std::uint64_t packetsWhileClosing_ = 0;
  std::uint64_t pass_ = 0;
  bool preferDatagram_ = true;

  int depth_ = 0;  // entries in progress, see enter()
  bool writeScheduled_ = false;
  bool earlyStreams_ = false;  // a server's 1-RTT keys are in place
  Lifecycle lifecycle_ = Lifecycle::Handshaking;
  std::optional<CloseRecord> close_;
  bool handshakeCompleted_ = false;
};

}  // namespace tolvane::transport::quic
