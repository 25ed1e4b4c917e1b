#include "transport/quic/quic_core.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log_text.h"
#include "common/logging.h"
#include "common/scope_exit.h"

// ngtcp2 1.11 keeps the parts of ngtcp2_conn_get_expiry() (see
// ackAwareExpiry()) and the largest received packet number (see onPacket())
// internal; cmake/ngtcp2-*.patch exports them for the one revision the
// build pins. Another ngtcp2 may compute them differently: it is refused
// here until the patches and their users have been checked against it.
#if NGTCP2_VERSION_NUM != 0x010b00 || !defined(NGTCP2_CONN_TIMER_ACCESSORS)
#error "ngtcp2 1.11.0 with cmake/ngtcp2-*.patch applied is required"
#endif

namespace tolvane::transport::quic {
namespace {

constexpr std::string_view kLogTarget = "tolvane::transport";
constexpr std::uint64_t kStreamWindow = 1 << 20;        // per stream
constexpr std::uint64_t kConnectionWindow = 16 << 20;   // per connection
constexpr std::uint64_t kMaxStreams = 100;              // each direction type
// Recycled stream chunks per connection (no allocation in steady state), few
// enough that a thousand idle connections hold little memory. Only chunks
// of the full size are kept: the streams of a session's life (SETTINGS,
// the QPACK streams' type bytes, the CONNECT headers) carry a few hundred
// bytes each, and a 16 kB chunk kept for each would be most of what an
// idle connection holds.
constexpr std::size_t kMaxSpareChunks = 4;
constexpr std::size_t kChunkSize = 16 * 1024;
constexpr std::size_t kSmallestChunk = 256;
constexpr int kMaxPacketsPerWrite = 256;
// How long the datagram queue's room lasts at the path's rate. Short, so a
// standing queue forms in the fair queue in front of it; not shorter: the
// sender refills only when woken at half the mark, and with 5 ms guest TCP
// over a 20 ms path got 34-37 Mbit/s against 53 with the fixed 256 (most
// likely the pacer ran dry between refills and the congestion controller,
// seeing the connection application-limited, held its rate down); with
// 20 ms, 44-46.
constexpr ngtcp2_duration kDatagramRoomTime = 20 * NGTCP2_MILLISECONDS;
constexpr std::size_t kMaxVecs = 16;
constexpr std::size_t kAeadTagLength = 16;

// One send buffer per thread, lent to each connection's write pass in turn:
// a pass ends with its packets handed to the socket, so a connection keeps
// a buffer of its own only while the socket holds packets back, and a
// thousand idle connections hold none.
struct ThreadSendBuffer {
  std::vector<std::uint8_t> bytes;
  bool lent = false;
};
thread_local ThreadSendBuffer threadSendBuffer;
constexpr std::size_t kMaxPacketNumberLength = 4;
static_assert(QuicConnection::kMaxDatagramHead <= std::tuple_size_v<decltype(OutgoingDatagram::head)>);
// HTTP/3 NO_ERROR: the code for a close without a fault.
constexpr std::uint64_t kH3NoError = 0x100;
constexpr ngtcp2_duration kInitialRtt = 100 * NGTCP2_MILLISECONDS;
// The progress time-out is at least as long as three probe timeouts in a
// row, each twice the one before (1 + 2 + 4), so that a slow path's
// backed-off probes get their chance first: nothing acknowledged through
// all three is how QUIC recognises persistent congestion.
constexpr std::uint64_t kProgressProbeTimeouts = 7;
// How far a closing connection lets ngtcp2's time run ahead of the clock to
// reach the pacer's next slots, and in how many steps at most.
constexpr ngtcp2_duration kMaxCloseAdvance = 50 * NGTCP2_MILLISECONDS;
constexpr int kMaxCloseSteps = 32;
// How long a lone acknowledgement may wait for data to ride with (see
// ackAwareExpiry()).
constexpr ngtcp2_duration kAckRideWindow = 1 * NGTCP2_MILLISECONDS;
constexpr ngtcp2_duration kIdlePacerSlack = 1 * NGTCP2_MILLISECONDS;  // see ackAwareExpiry()
// See fillParams().
constexpr ngtcp2_duration kMaxAckDelay = 5 * NGTCP2_MILLISECONDS;
// See repairHoldoff().
constexpr std::chrono::nanoseconds kMinRepairHoldoff = std::chrono::milliseconds(2);
// Path MTU discovery raises the UDP payload from QUIC's 1200-byte floor up
// to what an Ethernet path carries for IPv6 (1500 - 40 - 8). The probe
// sizes are tried largest first, each three times before the next smaller
// one: 1500 and 1454 byte links, a typical tunnel, IPv6's minimum MTU.
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::uint16_t kPmtudProbes[] = {1452, 1406, 1342, 1232};

ngtcp2_duration toDuration(std::chrono::seconds s) {
  return static_cast<ngtcp2_duration>(s.count()) * NGTCP2_SECONDS;
}

std::size_t varintLength(std::uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (1ULL << 30)) return 4;
  return 8;
}

// Largest payload whose DATAGRAM frame (type, length, payload) fits `budget`.
std::size_t datagramPayloadFor(std::uint64_t budget) {
  if (budget < 3) return 0;
  return static_cast<std::size_t>(budget - 1 - varintLength(budget));
}

std::string hex(std::uint64_t v) { return fmt::format("0x{:x}", v); }

std::string alertName(std::uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return fmt::format("TLS alert {}{}", alert, name ? fmt::format(" ({})", name) : "");
}

asio::ip::udp::endpoint toEndpoint(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint endpoint;
  if (addr.addr && addr.addrlen <= endpoint.capacity()) {
    std::memcpy(endpoint.data(), addr.addr, addr.addrlen);
    endpoint.resize(addr.addrlen);
  }
  return endpoint;
}

asio::ip::udp::endpoint unmapped(const asio::ip::udp::endpoint& endpoint) {
  if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, endpoint.address().to_v6()), endpoint.port()};
  return endpoint;
}

}  // namespace

ConnectionCore::ConnectionCore(std::shared_ptr<UdpSocket> socket, bool isServer, const TransportSettings& settings)
    : socket_(std::move(socket)), isServer_(isServer), settings_(settings),
      clock_(settings.clock ? settings.clock : QuicClock::steady()),
      timer_(clock_->makeAlarm(socket_->executor())),
      repair_(settings.repair, settings.repairTotals.get()) {
  const auto local = socket_->localEndpoint();
  std::memcpy(&localAddr_, local.data(), local.size());
  localAddrLen_ = static_cast<socklen_t>(local.size());
  connRef_.get_conn = &ConnectionCore::connFromRef;
  connRef_.user_data = this;
}

ConnectionCore::~ConnectionCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
}

ngtcp2_conn* ConnectionCore::connFromRef(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionCore*>(ref->user_data)->conn_;
}

ngtcp2_callbacks ConnectionCore::callbacks(bool isServer) {
  ngtcp2_callbacks cb{};
  if (isServer) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = &ConnectionCore::onRecvCryptoData;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = &ConnectionCore::onRecvStreamData;
  cb.acked_stream_data_offset = &ConnectionCore::onAckedStreamData;
  cb.stream_close = &ConnectionCore::onStreamClose;
  cb.stream_reset = &ConnectionCore::onStreamReset;
  cb.extend_max_stream_data = &ConnectionCore::onExtendMaxStreamData;
  cb.recv_datagram = &ConnectionCore::onRecvDatagram;
  cb.handshake_completed = &ConnectionCore::onHandshakeCompleted;
  cb.handshake_confirmed = &ConnectionCore::onHandshakeConfirmed;
  if (isServer) cb.recv_tx_key = &ConnectionCore::onTxKey;
  cb.rand = &ConnectionCore::onRand;
  cb.get_new_connection_id = &ConnectionCore::onNewConnectionId;
  cb.remove_connection_id = &ConnectionCore::onRemoveConnectionId;
  cb.recv_stateless_reset = &ConnectionCore::onStatelessReset;
  return cb;
}

namespace {
void printNgtcp2Log(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}
}  // namespace

void ConnectionCore::fillSettings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  // ngtcp2's own packet trace, for debugging only.
  if (const char* trace = std::getenv("TOLVANE_NGTCP2_TRACE"); trace && *trace) s.log_printf = printNgtcp2Log;
  s.initial_ts = now();
  // RFC 9002's 333 ms first guess makes every lost handshake flight cost a
  // second or more; 100 ms (as browsers use) keeps a lossy handshake short,
  // and a slower path only costs a spurious early retransmission.
  s.initial_rtt = kInitialRtt;
  // Loss-based control (ngtcp2's default, CUBIC) reads every random loss on
  // the path as congestion: at 1 % loss and 20 ms it let 1514-byte frames
  // through at a fifth of the rate offered, queueing and refusing the rest.
  // BBR paces to the measured bottleneck and loses only what the path
  // loses, as the hosts' own TCP (BBR here) does for a WebSocket link.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.max_window = 4 * kConnectionWindow;
  s.max_stream_window = 4 * kStreamWindow;
  s.handshake_timeout =
      settings_.handshakeTimeout.count() > 0 ? toDuration(settings_.handshakeTimeout) : UINT64_MAX;
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.no_pmtud = 0;
  s.pmtud_probes = kPmtudProbes;
  s.pmtud_probeslen = std::size(kPmtudProbes);
  // An acknowledgement owed for a single packet goes out with the next
  // packet written, instead of once its delay (an eighth of the smoothed
  // RTT) has passed. A relay answers or forwards a frame within
  // microseconds of receiving it: at ngtcp2's default of two, the answer
  // left without the ACK and the timer sent the ACK in a packet of its own
  // a moment later, a second packet to send, receive and wake up for on
  // every exchange. A lone packet's write pass is held instead
  // (holdLoneAck()), so the ACK waits for the answer to carry it.
  s.ack_thresh = 1;
}

void ConnectionCore::fillParams(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = kStreamWindow;
  p.initial_max_data = kConnectionWindow;
  p.initial_max_streams_bidi = kMaxStreams;
  p.initial_max_streams_uni = kMaxStreams;
  p.max_idle_timeout = toDuration(settings_.idleTimeout);
  p.max_datagram_frame_size = settings_.maxDatagramFrameSize;
  p.active_connection_id_limit = 4;
  p.max_udp_payload_size = UdpSocket::kMaxDatagramSize;
  // The peer's probe timeout allows for this much acknowledgement delay,
  // and a lone datagram's loss is found only by that probe (see
  // DatagramRepair::deadline()). ngtcp2 acknowledges a lone packet after an
  // eighth of the smoothed round trip, under this on paths up to 40 ms;
  // QUIC's default of 25 ms made every lone repair 20 ms later.
  p.max_ack_delay = kMaxAckDelay;
}

std::shared_ptr<ConnectionCore> ConnectionCore::createClient(std::shared_ptr<UdpSocket> socket,
                                                             const asio::ip::udp::endpoint& remote,
                                                             const ClientTlsOptions& tls,
                                                             const TransportSettings& settings,
                                                             std::shared_ptr<QuicConnectionHandler> handler) {
  std::shared_ptr<ConnectionCore> self(new ConnectionCore(std::move(socket), false, settings));
  self->handler_ = std::move(handler);
  self->clientOptions_ = tls;
  self->alpn_ = tls.alpn;
  self->remote_ = self->socket_->mapped(remote);

  auto failEarly = [&](std::string why, CloseInfo::Kind kind = CloseInfo::Kind::HandshakeFailed) {
    CloseInfo info;
    info.kind = kind;
    info.reason = why;
    info.description = "connection setup failed: " + why;
    self->failLater(std::move(info));
    return self;
  };

  if (!self->socket_->canReach(self->remote_))
    return failEarly("cannot reach " + unmapped(self->remote_).address().to_string() + " from a socket bound to " +
                         self->socket_->localEndpoint().address().to_string() +
                         (self->socket_->isV6() ? " (IPv6 only)" : ""),
                     CloseInfo::Kind::NetworkError);

  self->clientTls_ = tls::ClientTlsContext::create(tls.verification);
  if (!self->clientTls_) return failEarly("cannot create TLS credentials");
  auto session = tls::makeClientSession(*self->clientTls_, tls);
  if (auto* error = std::get_if<std::string>(&session)) return failEarly(*error);
  self->tls_ = std::move(std::get<tls::Session>(session));

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
  scid.datalen = 0;  // one connection per socket: the address is enough

  ngtcp2_path path = self->pathTo(self->remote_);

  ngtcp2_settings s;
  self->fillSettings(s);
  ngtcp2_transport_params p;
  self->fillParams(p);
  ngtcp2_callbacks cb = callbacks(false);
  if (settings.repair.enabled) {
    cb.ack_datagram = &ConnectionCore::onAckedDatagram;
    cb.lost_datagram = &ConnectionCore::onLostDatagram;
  }
  int rv = ngtcp2_conn_client_new(&self->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr,
                                  self.get());
  if (rv != 0) return failEarly(std::string("QUIC: ") + ngtcp2_strerror(rv));

  gnutls_session_t raw = self->tls_.get();
  gnutls_session_set_ptr(raw, &self->connRef_);
  if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0) return failEarly("cannot configure TLS for QUIC");
  gnutls_session_set_verify_function(raw, &ConnectionCore::verifyCertificate);
  ngtcp2_conn_set_tls_native_handle(self->conn_, raw);
  if (settings.keepAliveInterval.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(self->conn_, toDuration(settings.keepAliveInterval));

  self->packetCapacity_ = std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(self->conn_), 1500);
  self->scheduleWrite();
  return self;
}

std::shared_ptr<ConnectionCore> ConnectionCore::createServer(std::shared_ptr<UdpSocket> socket,
                                                             std::weak_ptr<CidRegistry> registry,
                                                             const ngtcp2_pkt_hd& initial,
                                                             const asio::ip::udp::endpoint& from,
                                                             std::shared_ptr<tls::ServerTlsContext> tls,
                                                             const std::string& alpn,
                                                             const TransportSettings& settings,
                                                             const ResetSecret& resetSecret,
                                                             const ngtcp2_cid* originalDcid) {
  std::shared_ptr<ConnectionCore> self(new ConnectionCore(std::move(socket), true, settings));
  self->registry_ = std::move(registry);
  self->serverTls_ = std::move(tls);
  self->alpn_ = alpn;
  self->resetSecret_ = resetSecret;
  self->remote_ = from;

  auto session = tls::makeServerSession(*self->serverTls_, alpn);
  if (auto* error = std::get_if<std::string>(&session)) {
    logging::logger(kLogTarget).warn("QUIC server: {}", *error);
    return nullptr;
  }
  self->tls_ = std::move(std::get<tls::Session>(session));

  ngtcp2_cid scid{};
  scid.datalen = kServerCidLength;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  if (auto reg = self->registry_.lock()) reg->steerCid(scid.data, scid.datalen);

  ngtcp2_path path = self->pathTo(self->remote_);

  ngtcp2_settings s;
  self->fillSettings(s);
  // A token is taken only when the endpoint has verified it as its own
  // Retry token (it issues no NEW_TOKEN); it proves the client's address.
  ngtcp2_transport_params p;
  self->fillParams(p);
  p.original_dcid = initial.dcid;
  p.original_dcid_present = 1;
  if (originalDcid) {
    p.original_dcid = *originalDcid;
    p.retry_scid = initial.dcid;
    p.retry_scid_present = 1;
    s.token = initial.token;
    s.tokenlen = initial.tokenlen;
    s.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  }
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, resetSecret.data(), resetSecret.size(),
                                                   &scid) == 0)
    p.stateless_reset_token_present = 1;

  ngtcp2_callbacks cb = callbacks(true);
  if (settings.repair.enabled) {
    cb.ack_datagram = &ConnectionCore::onAckedDatagram;
    cb.lost_datagram = &ConnectionCore::onLostDatagram;
  }
  int rv = ngtcp2_conn_server_new(&self->conn_, &initial.scid, &scid, &path, initial.version, &cb, &s, &p, nullptr,
                                  self.get());
  if (rv != 0) {
    logging::logger(kLogTarget).warn("QUIC server: {}", ngtcp2_strerror(rv));
    return nullptr;
  }
  gnutls_session_t raw = self->tls_.get();
  gnutls_session_set_ptr(raw, &self->connRef_);
  if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) return nullptr;
  ngtcp2_conn_set_tls_native_handle(self->conn_, raw);
  if (settings.keepAliveInterval.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(self->conn_, toDuration(settings.keepAliveInterval));
  self->packetCapacity_ = std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(self->conn_), 1500);

  if (auto reg = self->registry_.lock()) {
    reg->addCid(initial.dcid.data, initial.dcid.datalen, self.get());
    reg->addCid(scid.data, scid.datalen, self.get());
  }
  return self;
}

std::shared_ptr<ConnectionCore> ConnectionCore::createFailed(std::shared_ptr<UdpSocket> socket,
                                                             std::shared_ptr<QuicConnectionHandler> handler,
                                                             CloseInfo info) {
  std::shared_ptr<ConnectionCore> self(new ConnectionCore(std::move(socket), false, TransportSettings{}));
  self->handler_ = std::move(handler);
  self->failLater(std::move(info));
  return self;
}

// Reports a connection that never started; posted, so that no callback
// runs inside connect().
void ConnectionCore::failLater(CloseInfo info) {
  lifecycle_ = Lifecycle::Finished;
  // Not emplace(): clang 14 (the fuzz build) takes the nested record for
  // not default-constructible while its enclosing class is being defined.
  close_.emplace(CloseRecord{});
  close_->info = std::move(info);
  asio::post(socket_->executor(), [weak = weak_from_this()] {
    if (auto core = weak.lock()) core->reportFailure();
  });
}

void ConnectionCore::reportFailure() {
  // Only a connection that never started is finished with its handler kept.
  if (lifecycle_ != Lifecycle::Finished || !close_) return;
  if (auto h = std::move(handler_)) h->onClosed(close_->info);
}

// The path points into this connection's local address and `remote`: it is
// valid only while both are.
ngtcp2_path ConnectionCore::pathTo(const asio::ip::udp::endpoint& remote) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&localAddr_);
  path.local.addrlen = localAddrLen_;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return path;
}

// ---- events ----

template <typename Work>
void ConnectionCore::enter(Work&& work) {
  auto keep = shared_from_this();
  ++depth_;
  work();
  --depth_;
  if (depth_ == 0) settle();
}

void ConnectionCore::recordClose(CloseRecord record) {
  if (isClosed()) return;
  if (close_ && !(close_->requested && !record.requested)) return;
  close_ = std::move(record);
}

void ConnectionCore::requestClose(std::uint64_t code, std::string reason, std::optional<std::string> description) {
  CloseRecord record;
  record.requested = true;
  record.info.kind = CloseInfo::Kind::LocalClosed;
  record.info.isApplicationError = true;
  record.info.errorCode = code;
  record.info.description =
      description ? std::move(*description)
                  : fmt::format("connection closed locally: code {}{}", hex(code),
                                reason.empty() ? "" : fmt::format(", reason \"{}\"", reason));
  record.info.reason = reason;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, nullptr, 0);
  record.farewell = ccerr;
  record.farewellReason = std::move(reason);
  recordClose(std::move(record));
}

// Carries out the recorded close, outside every event: sends the farewell,
// reports onClosed once and starts draining.
void ConnectionCore::settle() {
  if (!close_ || isClosed()) return;
  if (close_->requested && isEstablished()) {
    // What was queued before the close still goes out first, as far as the
    // congestion window allows: the last frames of a client that is ending,
    // the session's close capsule. A fault found meanwhile takes its place.
    ++depth_;
    writePackets();
    writePacedRemainder();
    --depth_;
  }
  lifecycle_ = Lifecycle::Closed;
  const CloseRecord& record = *close_;
  if (record.farewell && conn_ && !ngtcp2_conn_in_closing_period(conn_) && !ngtcp2_conn_in_draining_period(conn_)) {
    ngtcp2_ccerr ccerr = *record.farewell;
    ccerr.reason = reinterpret_cast<const std::uint8_t*>(record.farewellReason.data());
    ccerr.reasonlen = record.farewellReason.size();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    closePacket_.resize(packetCapacity_);
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, closePacket_.data(),
                                                              packetCapacity_, &ccerr, ngtcp2Now());
    closePacket_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) {
      remote_ = toEndpoint(ps.path.remote);
      socket_->send(remote_, closePacket_.data(), closePacket_.size());
    }
  }
  logging::logger(kLogTarget).debug("QUIC {} connection to {} closed: {}", isServer_ ? "server" : "client",
                                    remote_.address().to_string(), record.info.description);
  streams_.clear();
  sendQueue_.clear();
  datagrams_.clear();
  repair_.clear();
  spareChunks_.clear();
  if (auto handler = std::move(handler_)) handler->onClosed(record.info);
  startDraining();
}

// The pacer may hold back what is queued for a moment that a closing
// connection does not wait for. ngtcp2's time then moves on to its next
// deadline, a few milliseconds at most, and the rest goes out at once, as
// far as the congestion window allows; only the CONNECTION_CLOSE follows.
// A deadline already past (a timer the event loop has not run yet) is
// handled at the present moment: the pacer's slot may still lie ahead.
void ConnectionCore::writePacedRemainder() {
  const ngtcp2_tstamp start = now();
  for (int step = 0; step < kMaxCloseSteps && !stopped() && !waitingWritable_ && somethingUnsent(); ++step) {
    const ngtcp2_tstamp next = std::max(ngtcp2_conn_get_expiry(conn_), ngtcp2Now());
    if (next - start > kMaxCloseAdvance) return;
    closingTs_ = next;
    if (const int rv = ngtcp2_conn_handle_expiry(conn_, next); rv != 0) {
      handleLibError(rv);
      return;
    }
    writePackets();
  }
}

bool ConnectionCore::somethingUnsent() const {
  if (!datagrams_.empty()) return true;
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) { return entry.second.hasWork(); });
}

void ConnectionCore::onPacket(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size) {
  if (isClosed()) {
    // The peer has not seen our CONNECTION_CLOSE yet: repeat it, ever
    // more rarely (1st, 2nd, 4th, ... packet), never more than it sends.
    ++packetsWhileClosing_;
    if (!closePacket_.empty() && (packetsWhileClosing_ & (packetsWhileClosing_ - 1)) == 0)
      socket_->send(remote_, closePacket_.data(), closePacket_.size());
    return;
  }
  if (!conn_) return;
  enter([&] {
    ngtcp2_path path = pathTo(from);
    ngtcp2_pkt_info pi{};
    packetHadContent_ = false;
    const std::int64_t largestBefore = ngtcp2_conn_get_max_rx_pkt_num(conn_);
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, size, now());
    // A packet that raised nothing came late (or was not taken at all).
    const bool late = ngtcp2_conn_get_max_rx_pkt_num(conn_) <= largestBefore;
    const bool repeats = repeats_.packetRead(late);
    if (!undecided_.empty()) {
      if (auto handler = handler_; handler && !repeats && rv == 0)
        for (const Bytes& datagram : undecided_) handler->onDatagram(datagram);
      undecided_.clear();
    }
    if (rv != 0) handleLibError(rv);
    if (packetHadContent_) ++contentSinceWrite_;
    if (isServer_ && handshakeCompleted_ && tls_) releaseTls();
  });
}

// A server needs its TLS session only for the handshake: 1-RTT keys are
// updated by QUIC itself, and in QUIC a client sends no TLS message after
// its Finished. Freed once the handshake is complete (outside every ngtcp2
// call), it leaves about a fifth of an idle session's memory behind.
void ConnectionCore::releaseTls() {
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  tls_.reset();
}

int ConnectionCore::onRecvCryptoData(ngtcp2_conn* conn, ngtcp2_encryption_level level, std::uint64_t offset,
                                     const std::uint8_t* data, std::size_t size, void* user) {
  // After releaseTls(): nothing a client may send needs an answer.
  if (!ngtcp2_conn_get_tls_native_handle(conn)) return 0;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, size, user);
}

void ConnectionCore::flush() {
  writeScheduled_ = false;
  if (isClosed() || !conn_) return;
  if (!holdLoneAck()) enter([&] { writePackets(); });
  if (!isClosed()) armTimer();
}

// After a read, the write pass would send the acknowledgement of a lone
// packet at once, in a packet of its own, and the answer that usually
// follows within microseconds would take another. With nothing of ours
// queued and one packet of content unacknowledged, the pass waits: the
// answer's packet carries the ACK, or the timer sends it (ackAwareExpiry()).
// From the second packet on, ngtcp2 acknowledges at once as before, so bulk
// transfers keep their ACK clock.
bool ConnectionCore::holdLoneAck() const {
  return handshakeConfirmed_ && contentSinceWrite_ == 1 && !somethingUnsent() && !close_;
}

void ConnectionCore::scheduleWrite() {
  if (writeScheduled_ || isClosed()) return;
  writeScheduled_ = true;
  asio::post(socket_->executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

ngtcp2_tstamp ConnectionCore::nextDeadline() const {
  const auto repairDue = repair_.nextDue();
  const ngtcp2_tstamp repairAt =
      repairDue == DatagramRepair::Time::max() ? UINT64_MAX : static_cast<ngtcp2_tstamp>(repairDue.count());
  return std::min({ackAwareExpiry(), progressDeadline(), repairAt});
}

// ngtcp2 acknowledges a lone packet after an eighth of the smoothed RTT:
// tens of microseconds on a fast path, less than an application takes to
// answer a frame, so the ACK went out in a packet of its own and the answer
// in the next one: two sends here, two receives and wake-ups at the peer.
// With nothing queued to send, a pending ACK may wait up to kAckRideWindow
// for the answer to carry it (ngtcp2 puts an overdue ACK in any packet it
// writes). The pacer's moment is left out then, as there is nothing for it
// to release, and so is the keep-alive, seconds away. The peer subtracts the
// reported delay from its RTT sample, and the wait stays far below the
// max_ack_delay its loss timers allow for.
//
// With nothing queued and no ACK owed, a moment earlier than the protocol's
// timers is the pacer's (microseconds after the last packet, with nothing
// left to release) or the keep-alive's (seconds away). Waking for the pacer
// cost a timer re-arm, a wake-up and two more re-arms after it for every
// packet sent; kIdlePacerSlack later is soon enough for either, and a packet
// queued meanwhile gets the pacer's exact moment from its own write pass.
ngtcp2_tstamp ConnectionCore::ackAwareExpiry() const {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (!handshakeConfirmed_ || somethingUnsent()) return expiry;
  const ngtcp2_tstamp timers = ngtcp2_conn_get_protocol_expiry(conn_);
  const ngtcp2_tstamp ackDue = ngtcp2_conn_get_ack_delay_expiry(conn_);
  if (ackDue == UINT64_MAX) {
    if (expiry >= timers) return expiry;
    return std::min(timers, expiry + kIdlePacerSlack);
  }
  const ngtcp2_duration maxAckDelay = ngtcp2_conn_get_local_transport_params(conn_)->max_ack_delay;
  // ngtcp2's own delay for this ACK, to find when the packet came in.
  const ngtcp2_duration delay = std::min<ngtcp2_duration>(maxAckDelay, std::max<ngtcp2_duration>(smoothedRtt() / 8, 1));
  const ngtcp2_duration window = std::min(kAckRideWindow, maxAckDelay);
  const ngtcp2_tstamp held = ackDue - delay + std::max(delay, window);
  return std::min(held, timers);
}

void ConnectionCore::armTimer() {
  const ngtcp2_tstamp expiry = nextDeadline();
  // Re-arming costs a system call, and the deadline moves with nearly every
  // packet (each one sent pushes the loss timer later). A timer armed for
  // an earlier moment is left alone: firing early only finds nothing due
  // and arms again. armedExpiry_ is 0 once the timer has fired.
  if (armedExpiry_ != 0 && expiry >= armedExpiry_) return;
  armedExpiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_->cancel();
    return;
  }
  timer_->set(std::chrono::nanoseconds(expiry), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onTimer();
  });
}

void ConnectionCore::onTimer() {
  armedExpiry_ = 0;
  if (isClosed()) {
    if (lifecycle_ != Lifecycle::Finished) {
      lifecycle_ = Lifecycle::Finished;
      if (auto reg = registry_.lock()) reg->connectionFinished(this);
    }
    return;
  }
  enter([&] {
    const ngtcp2_tstamp ts = now();
    if (ts < nextDeadline()) return;  // armed for a deadline that has since moved later
    if (giveUpWithoutProgress(ts)) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
    if (rv != 0) {
      handleLibError(rv);
      return;
    }
    repeats_.releaseIfIdle(DatagramRepeatFilter::Time(ts), repeatWindow());
    writePackets();
  });
  if (!isClosed()) armTimer();
}

// Datagrams waiting for the congestion window, or stream bytes not yet
// acknowledged.
bool ConnectionCore::somethingWaits() const {
  if (!datagrams_.empty()) return true;
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) { return !entry.second.chunks.empty(); });
}

// Something the peer owes an acknowledgement for: what waits, or
// ack-eliciting packets in flight. The latter alone covers a link sending
// a frame now and then, whose datagrams never queue, and an idle one's
// keep-alive PING: either goes out into a dead path without piling up.
bool ConnectionCore::somethingOutstanding() const {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  return info.bytes_in_flight > 0 || somethingWaits();
}

void ConnectionCore::updateProgress(ngtcp2_tstamp ts) {
  // Any newer packet acknowledged is progress, whatever it carried: probes,
  // PINGs and control frames too, which ngtcp2 reports no other way.
  const std::int64_t largestAcked = ngtcp2_conn_get_largest_acked_pkt_num(conn_);
  if (largestAcked > largestAcked_ || !somethingOutstanding()) {
    largestAcked_ = std::max(largestAcked_, largestAcked);
    progressAt_ = ts;
  }
}

ngtcp2_tstamp ConnectionCore::progressDeadline() const {
  if (settings_.progressTimeout.count() <= 0 || !isEstablished() || !somethingOutstanding()) return UINT64_MAX;
  const auto floor = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.progressTimeout).count());
  return progressAt_ + std::max(floor, kProgressProbeTimeouts * ngtcp2_conn_get_pto(conn_));
}

bool ConnectionCore::giveUpWithoutProgress(ngtcp2_tstamp ts) {
  if (stopped()) return true;
  updateProgress(ts);
  const ngtcp2_tstamp deadline = progressDeadline();
  if (deadline == UINT64_MAX || ts < deadline) return false;
  CloseRecord record;
  record.info.kind = CloseInfo::Kind::NoProgress;
  record.info.reason = "no progress";
  record.info.description = fmt::format("no progress: nothing was acknowledged for {} ms while {}",
                                        (ts - progressAt_) / NGTCP2_MILLISECONDS,
                                        somethingWaits() ? "data waited" : "packets were in flight");
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, kH3NoError, nullptr, 0);
  record.farewell = ccerr;
  record.farewellReason = "no progress";
  recordClose(std::move(record));
  return true;
}

void ConnectionCore::onSocketFailed(std::error_code ec) {
  if (isClosed()) return;
  enter([&] {
    CloseRecord record;
    record.info.kind = CloseInfo::Kind::NetworkError;
    record.info.reason = ec.message();
    record.info.description = "network error: " + ec.message();
    recordClose(std::move(record));
  });
}

void ConnectionCore::onRefusedDuringHandshake() {
  if (lifecycle_ != Lifecycle::Handshaking) return;
  enter([&] {
    CloseRecord record;
    record.info.kind = CloseInfo::Kind::NetworkError;
    record.info.reason = "connection refused";
    const auto server = unmapped(remote_);
    const std::string host = server.address().is_v6() ? "[" + server.address().to_string() + "]"
                                                       : server.address().to_string();
    record.info.description = fmt::format("connection refused: no server listens at {}:{}", host, server.port());
    recordClose(std::move(record));
  });
}

void ConnectionCore::release() {
  reportFailure();  // released before the posted report ran
  if (isClosed()) return;
  close(kH3NoError, "");
}

void ConnectionCore::shutdown(std::string_view description) {
  if (isClosed()) return;
  enter([&] { requestClose(kH3NoError, "", std::string(description)); });
}

// Records what ngtcp2's error `rv` means, unless a callback has already
// recorded the fault it found (a rejected certificate, a missing ALPN, a
// stateless reset).
void ConnectionCore::handleLibError(int rv) {
  if (close_ && !close_->requested) return;
  CloseRecord record;
  CloseInfo& info = record.info;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);

  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_ccerr peer;
    peer = *ngtcp2_conn_get_ccerr(conn_);
    info.errorCode = peer.error_code;
    info.reason = peer.reason ? escapeForLog({reinterpret_cast<const char*>(peer.reason), peer.reasonlen}) : "";
    info.isApplicationError = peer.type == NGTCP2_CCERR_TYPE_APPLICATION;
    const std::string reasonText = info.reason.empty() ? "" : fmt::format(", reason \"{}\"", info.reason);
    if (!info.isApplicationError && peer.error_code >= NGTCP2_CRYPTO_ERROR &&
        peer.error_code < NGTCP2_CRYPTO_ERROR + 0x100 && lifecycle_ == Lifecycle::Handshaking) {
      info.kind = CloseInfo::Kind::HandshakeFailed;
      info.description = fmt::format("handshake failed: peer sent {}{}",
                                     alertName(static_cast<std::uint8_t>(peer.error_code & 0xff)), reasonText);
    } else if (info.isApplicationError) {
      info.kind = CloseInfo::Kind::PeerClosed;
      info.description = fmt::format("connection closed by peer: code {}{}", hex(peer.error_code), reasonText);
    } else {
      info.kind = CloseInfo::Kind::PeerClosed;
      info.description =
          fmt::format("connection closed by peer: transport error {}{}", hex(peer.error_code), reasonText);
    }
  } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    info.kind = CloseInfo::Kind::IdleTimeout;
    info.description = "idle timeout";
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    info.kind = CloseInfo::Kind::HandshakeTimeout;
    info.description = "handshake timeout";
  } else if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    info.kind = CloseInfo::Kind::HandshakeFailed;
    info.description = "handshake failed: no common QUIC version";
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    info.kind = CloseInfo::Kind::LocalClosed;
    info.description = "connection dropped";
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    info.kind = CloseInfo::Kind::HandshakeFailed;
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    info.description = fmt::format("TLS handshake failed: {}", alertName(alert));
    info.errorCode = NGTCP2_CRYPTO_ERROR | alert;
    ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
    record.farewell = ccerr;
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
    info.kind = CloseInfo::Kind::LocalClosed;
    info.errorCode = ccerr.error_code;
    info.reason = ngtcp2_strerror(rv);
    info.description = fmt::format("QUIC protocol error: {} (transport error {})", ngtcp2_strerror(rv),
                                   hex(ccerr.error_code));
    record.farewell = ccerr;
  }
  recordClose(std::move(record));
}

// Stays routable for three PTOs so the peer's late packets meet a known
// connection instead of starting a new one.
void ConnectionCore::startDraining() {
  if (!isServer_ || !conn_) {
    lifecycle_ = Lifecycle::Finished;
    timer_->cancel();
    return;
  }
  const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  armedExpiry_ = 0;
  timer_->set(std::chrono::nanoseconds(now()) + 3 * pto, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onTimer();
  });
}

// ---- writing ----

ConnectionCore::SendStream* ConnectionCore::nextStream(std::int64_t& found) {
  found = -1;
  for (std::size_t n = sendQueue_.size(); n > 0; --n) {
    const std::int64_t id = sendQueue_.front();
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.hasWork()) {
      if (it != streams_.end()) it->second.queued = false;
      sendQueue_.pop_front();
      continue;
    }
    if (it->second.blockedPass != pass_) {
      found = id;
      return &it->second;
    }
    sendQueue_.pop_front();
    sendQueue_.push_back(id);
  }
  return nullptr;
}

// One packet into slot batchCount_: a DATAGRAM frame or stream data first,
// taking turns from packet to packet, and whatever else fits after it.
std::optional<ngtcp2_ssize> ConnectionCore::writePacket(WritePass& pass) {
  std::int64_t id = -1;
  SendStream* stream = nullptr;
  const bool haveDatagram = !datagrams_.empty() && !pass.datagramTried;
  bool useDatagram = haveDatagram && !pass.streamFirst;
  if (!useDatagram) {
    stream = nextStream(id);
    useDatagram = !stream && haveDatagram;
  }
  return useDatagram ? writeDatagramFrame(pass) : writeStreamFrame(pass, stream, id);
}

std::optional<ngtcp2_ssize> ConnectionCore::writeDatagramFrame(WritePass& pass) {
  OutgoingDatagram& next = datagrams_.front();
  const auto ts = DatagramRepair::Time(pass.ts);
  if (next.resends > 0 && repair_.expired(next, ts, repairDeadline())) {
    datagrams_.pop();  // a repair that waited too long for the window
    return std::nullopt;
  }
  // The head (a tag from the layer above) and the body go in as they were
  // queued, as two pieces of one frame.
  ngtcp2_vec vecs[2];
  std::size_t count = 0;
  if (next.headSize > 0) vecs[count++] = ngtcp2_vec{next.head.data(), next.headSize};
  if (!next.payload.empty()) vecs[count++] = ngtcp2_vec{next.payload.data(), next.payload.size()};
  int accepted = 0;
  const ngtcp2_ssize written =
      ngtcp2_conn_writev_datagram(conn_, &pass.ps.path, &pass.pi, slot(batchCount_), pass.maxSize, &accepted,
                                  NGTCP2_WRITE_DATAGRAM_FLAG_MORE, nextDatagramId_, count ? vecs : nullptr, count,
                                  pass.ts);
  if (accepted) {
    OutgoingDatagram sent = datagrams_.take();
    if (sent.resends > 0) repair_.resent(sent);
    if (auto unkept = repair_.sent(nextDatagramId_++, std::move(sent), ts, repairDeadline()))
      datagrams_.recycle(std::move(*unkept));
  } else {
    pass.datagramTried = true;
    if (written == 0 || written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
      // Congestion keeps it queued; one that can never fit is dropped.
      if (written != 0 || next.size() > maxDatagramPayload()) {
        datagrams_.pop();
        return std::nullopt;
      }
    }
  }
  if (written == NGTCP2_ERR_WRITE_MORE) return std::nullopt;
  return written;
}

// Without a stream, only what ngtcp2 has of its own (ACKs, control frames,
// probes).
std::optional<ngtcp2_ssize> ConnectionCore::writeStreamFrame(WritePass& pass, SendStream* stream, std::int64_t id) {
  ngtcp2_vec vecs[kMaxVecs];
  std::size_t count = 0;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  std::uint64_t remaining = 0;
  if (stream) {
    std::uint64_t offset = stream->baseOffset;
    for (auto& chunk : stream->chunks) {
      const std::uint64_t end = offset + chunk.size();
      if (end > stream->sentOffset) {
        const auto skip = static_cast<std::size_t>(stream->sentOffset > offset ? stream->sentOffset - offset : 0);
        vecs[count++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
        remaining += chunk.size() - skip;
        if (count == kMaxVecs) break;
      }
      offset = end;
    }
    if (stream->fin && stream->sentOffset + remaining == stream->queuedEnd) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  } else {
    flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
  }
  ngtcp2_ssize accepted = -1;
  const ngtcp2_ssize written = ngtcp2_conn_writev_stream(conn_, &pass.ps.path, &pass.pi, slot(batchCount_),
                                                         pass.maxSize, &accepted, flags, id, count ? vecs : nullptr,
                                                         count, pass.ts);
  if (!stream) return written;
  if (accepted >= 0) {
    stream->sentOffset += static_cast<std::uint64_t>(accepted);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(accepted) == remaining)
      stream->finSent = true;
  }
  switch (written) {
    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
      stream->blockedPass = pass_;
      return std::nullopt;
    case NGTCP2_ERR_STREAM_SHUT_WR:
      // Not shut by us: ngtcp2 answered the peer's STOP_SENDING with a
      // RESET_STREAM on its own (it reports no callback for that).
      if (!stream->shut) stopsNoticed_.push_back(id);
      dropStreamData(*stream);
      return std::nullopt;
    case NGTCP2_ERR_STREAM_NOT_FOUND:
      streams_.erase(id);
      return std::nullopt;
    case NGTCP2_ERR_WRITE_MORE:
      return std::nullopt;
    default:
      return written;
  }
}

// Writes packets until nothing more may go out now, batching them for the
// socket; then reports what the handler waits for.
//
// One pass writes at most ngtcp2's send quantum (about a millisecond at the
// pacing rate, 64 KB at most), and the pacer spaces the next pass. Without
// that bound a frame of 255 chunks went out in one burst once the window
// was open: a peer that reads in bursts from a bounded queue (an
// independent stack's relay holds 128 datagrams) lost what did not fit.
void ConnectionCore::writePackets() {
  if (stopped() || waitingWritable_ || !conn_) return;
  ++pass_;
  contentSinceWrite_ = 0;
  releaseDueRepairs();
  WritePass pass;
  ngtcp2_path_storage_zero(&pass.ps);
  pass.ts = ngtcp2Now();
  updateProgress(pass.ts);
  // Room for the largest packet ngtcp2 may write: it keeps ordinary packets
  // within the path's current limit itself, and writes a path MTU probe only
  // where the buffer holds the probe's full size.
  pass.maxSize = std::min(packetCapacity_, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  pass.streamFirst = !preferDatagram_;
  borrowSendBuffer();
  ScopeExit giveBack([this] { returnSendBuffer(); });
  // In bytes: a packet is mostly one datagram, often far smaller than the
  // path's largest.
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  std::size_t burstBytes = 0;

  int packets = 0;
  while (packets < kMaxPacketsPerWrite && burstBytes < quantum) {
    const auto written = writePacket(pass);
    if (!written) continue;  // a frame went in or was dropped; the packet is still open
    if (*written < 0) {
      handleLibError(static_cast<int>(*written));
      return;
    }
    if (*written == 0) break;  // congestion limited, or nothing to send
    pass.datagramTried = false;
    pass.streamFirst = !pass.streamFirst;
    ++packets;
    burstBytes += static_cast<std::size_t>(*written);
    if (!queuePacket(toEndpoint(pass.ps.path.remote), static_cast<std::size_t>(*written))) break;
  }
  if (stopped()) return;
  if (!waitingWritable_) sendQueued();
  returnSendBuffer();  // before the handler runs: it may write to other connections
  preferDatagram_ = !pass.streamFirst;
  if (stopped()) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, pass.ts);
  if (giveUpWithoutProgress(pass.ts)) return;
  // A full quantum waits for the pacer's timer; one cut short by the batch
  // bound goes on once other work has run.
  if (packets == kMaxPacketsPerWrite) scheduleWrite();
  // Always inside an entry (see enter()): a close the handler asks for here
  // is carried out when that returns.
  auto handler = handler_;
  datagrams_.setRoom(datagramRoom());
  if (datagrams_.takeWritable() && handler) handler->onDatagramsWritable();
  if (!stopsNoticed_.empty()) {
    auto ids = std::move(stopsNoticed_);
    stopsNoticed_.clear();
    if (handler)
      for (auto streamId : ids) handler->onStopSending(streamId, 0);
    scheduleWrite();
  }
}

void ConnectionCore::borrowSendBuffer() {
  const std::size_t size = packetCapacity_ * UdpSocket::kMaxBatch;
  ThreadSendBuffer& lender = threadSendBuffer;
  if (lender.lent) {  // a pass of another connection is under way on this thread
    ownSendBuffer_.resize(size);
    sendBase_ = ownSendBuffer_.data();
    return;
  }
  if (lender.bytes.size() < size) lender.bytes.resize(size);
  lender.lent = true;
  borrowed_ = true;
  sendBase_ = lender.bytes.data();
}

void ConnectionCore::returnSendBuffer() {
  const bool pending = batchStart_ < batchCount_;
  if (pending && sendBase_ != ownSendBuffer_.data()) {
    // The socket holds these back: they move to a buffer of our own, in
    // the same slots, before the thread's buffer goes to someone else.
    ownSendBuffer_.resize(packetCapacity_ * UdpSocket::kMaxBatch);
    for (std::size_t i = batchStart_; i < batchCount_; ++i) {
      std::uint8_t* to = ownSendBuffer_.data() + i * packetCapacity_;
      std::memcpy(to, batch_[i].data, batch_[i].size);
      batch_[i].data = to;
    }
    sendBase_ = ownSendBuffer_.data();
  } else if (!pending) {
    ownSendBuffer_ = {};
    sendBase_ = nullptr;
  }
  if (borrowed_) {
    borrowed_ = false;
    threadSendBuffer.lent = false;
  }
}

bool ConnectionCore::queuePacket(const asio::ip::udp::endpoint& to, std::size_t size) {
  batch_[batchCount_] = UdpSocket::Packet{slot(batchCount_), size, to};
  ++batchCount_;
  if (batchCount_ < batch_.size()) return true;
  return sendQueued();
}

bool ConnectionCore::sendQueued() {
  if (batchStart_ == batchCount_) {
    batchStart_ = batchCount_ = 0;
    return true;
  }
  std::size_t sent = 0;
  const auto result = socket_->sendBatch(batch_.data() + batchStart_, batchCount_ - batchStart_, sent);
  batchStart_ += sent;
  switch (result) {
    case UdpSocket::SendResult::Sent:
      batchStart_ = batchCount_ = 0;
      return true;
    case UdpSocket::SendResult::WouldBlock:
      // The rest stays in its slots until the socket takes it.
      waitingWritable_ = true;
      socket_->whenWritable([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->waitingWritable_ = false;
        if (self->isClosed()) return;
        if (self->sendQueued()) self->flush();
      });
      return false;
    case UdpSocket::SendResult::Failed:
      batchStart_ = batchCount_ = 0;
      onSocketFailed(std::make_error_code(std::errc::io_error));
      return false;
  }
  return false;
}

Bytes ConnectionCore::takeSpare(std::vector<Bytes>& spares) {
  if (spares.empty()) return {};
  Bytes bytes = std::move(spares.back());
  spares.pop_back();
  bytes.clear();
  return bytes;
}

void ConnectionCore::dropStreamData(SendStream& stream) {
  stream.shut = true;
  stream.chunks.clear();
  stream.baseOffset = stream.sentOffset = stream.queuedEnd;
}

// ---- QuicConnection ----

void ConnectionCore::setHandler(std::shared_ptr<QuicConnectionHandler> handler) {
  if (isClosed()) return;
  handler_ = std::move(handler);
}

std::optional<std::int64_t> ConnectionCore::openBidiStream() {
  if (!streamsAllowed()) return std::nullopt;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return std::nullopt;
  return id;
}

std::optional<std::int64_t> ConnectionCore::openUniStream() {
  if (!streamsAllowed()) return std::nullopt;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return std::nullopt;
  return id;
}

void ConnectionCore::writeStream(std::int64_t streamId, ByteView data, bool fin) {
  if (isClosed() || !conn_ || streamId < 0) return;
  // A unidirectional stream the peer opened has no sending side.
  const bool uni = (streamId & 0x2) != 0;
  if (uni && !ngtcp2_conn_is_local_stream(conn_, streamId)) return;
  updateProgress(now());  // before it waits, see sendDatagram
  SendStream& stream = streams_[streamId];
  if (stream.shut || stream.fin) return;
  std::size_t done = 0;
  while (done < data.size()) {
    if (stream.chunks.empty() || stream.chunks.back().size() == stream.chunks.back().capacity()) {
      // A stream's chunks grow from what it is given towards kChunkSize:
      // a stream that carries little holds little.
      const std::size_t wanted = std::min<std::size_t>(data.size() - done, 1 << 20);
      const std::size_t grown = stream.chunks.empty() ? kSmallestChunk : 2 * stream.chunks.back().capacity();
      const std::size_t size = std::max({wanted, std::min(grown, kChunkSize), kSmallestChunk});
      Bytes chunk = size >= kChunkSize ? takeSpare(spareChunks_) : Bytes{};
      chunk.reserve(size);
      stream.chunks.push_back(std::move(chunk));
    }
    Bytes& last = stream.chunks.back();
    // Appending only within the reserved capacity keeps handed-out bytes in place.
    const std::size_t n = std::min(data.size() - done, last.capacity() - last.size());
    last.insert(last.end(), data.begin() + done, data.begin() + done + n);
    done += n;
  }
  stream.queuedEnd += data.size();
  if (fin) stream.fin = true;
  if (!stream.queued && stream.hasWork()) {
    stream.queued = true;
    sendQueue_.push_back(streamId);
  }
  scheduleWrite();
}

void ConnectionCore::resetStream(std::int64_t streamId, std::uint64_t appErrorCode) {
  if (isClosed() || !conn_) return;
  ngtcp2_conn_shutdown_stream(conn_, 0, streamId, appErrorCode);
  if (auto it = streams_.find(streamId); it != streams_.end()) dropStreamData(it->second);
  scheduleWrite();
}

void ConnectionCore::stopSending(std::int64_t streamId, std::uint64_t appErrorCode) {
  if (isClosed() || !conn_) return;
  ngtcp2_conn_shutdown_stream_read(conn_, 0, streamId, appErrorCode);
  scheduleWrite();
}

std::optional<SendError> ConnectionCore::sendDatagram(ByteView head, ByteView body, std::uint64_t repairGroup) {
  if (!isEstablished()) return SendError::NotConnected;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size == 0) return SendError::PeerNoDatagrams;
  if (head.size() > kMaxDatagramHead || head.size() + body.size() > maxDatagramPayload()) return SendError::TooLarge;
  // Something starts to wait: the watch must not count the quiet before.
  if (datagrams_.empty()) updateProgress(now());
  datagrams_.push(head, body, repairGroup);
  scheduleWrite();
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> ConnectionCore::datagramRepairDeadline() const {
  if (!isEstablished() || !repair_.enabled()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(repairDeadline());
}

std::optional<RttStats> ConnectionCore::rttStats() const {
  if (!isEstablished()) return std::nullopt;
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  return RttStats{.smoothed = std::chrono::nanoseconds(info.smoothed_rtt),
                  .minimum = std::chrono::nanoseconds(info.min_rtt),
                  .variation = std::chrono::nanoseconds(info.rttvar)};
}

std::size_t ConnectionCore::datagramRoom() const {
  // What the path carries in kDatagramRoomTime at the rate the congestion
  // controller allows (its window per smoothed round trip): the queue then
  // adds at most about that much delay, and refills come before it runs dry.
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  const double rtt = static_cast<double>(std::max<ngtcp2_duration>(info.smoothed_rtt, 1));
  const double bytes = static_cast<double>(info.cwnd) * static_cast<double>(kDatagramRoomTime) / rtt;
  const double datagram = static_cast<double>(std::max<std::size_t>(maxUdpPayload(), 1200));
  return static_cast<std::size_t>(std::min(bytes / datagram, static_cast<double>(DatagramQueue::kCapacity)));
}

std::size_t ConnectionCore::queuedDatagrams() const { return datagrams_.size(); }

bool ConnectionCore::datagramQueueHasRoom() const {
  return !isEstablished() || datagrams_.hasRoom();
}

std::size_t ConnectionCore::maxDatagramPayload() const {
  if (!isEstablished()) return 0;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size == 0) return 0;
  const std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t header = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + kMaxPacketNumberLength;
  if (udp <= header + kAeadTagLength) return 0;
  return std::min(datagramPayloadFor(udp - header - kAeadTagLength),
                  datagramPayloadFor(params->max_datagram_frame_size));
}

std::size_t ConnectionCore::maxUdpPayload() const {
  if (!conn_ || !isEstablished()) return 0;
  return ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
}

void ConnectionCore::close(std::uint64_t appErrorCode, std::string_view reason) {
  if (isClosed()) return;
  enter([&] { requestClose(appErrorCode, std::string(reason.substr(0, 1024)), std::nullopt); });
}

asio::ip::udp::endpoint ConnectionCore::remoteEndpoint() const {
  if (conn_) {
    const ngtcp2_path* path = ngtcp2_conn_get_path(conn_);
    if (path && path->remote.addrlen > 0) return unmapped(toEndpoint(path->remote));
  }
  return unmapped(remote_);
}

// ---- callbacks ----

int ConnectionCore::onRecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                     const std::uint8_t* data, std::size_t size, void* user, void*) {
  auto* self = static_cast<ConnectionCore*>(user);
  self->packetHadContent_ = true;
  if (auto handler = self->handler_)
    handler->onStreamData(id, ByteView(data, size), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (size > 0) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, size);
    ngtcp2_conn_extend_max_offset(conn, size);
  }
  return 0;
}

int ConnectionCore::onAckedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                                      void* user, void*) {
  auto* self = static_cast<ConnectionCore*>(user);
  self->progressAt_ = self->now();
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  SendStream& stream = it->second;
  const std::uint64_t acked = offset + size;
  while (!stream.chunks.empty()) {
    Bytes& front = stream.chunks.front();
    const std::uint64_t end = stream.baseOffset + front.size();
    if (end > acked) break;
    stream.baseOffset = end;
    if (self->spareChunks_.size() < kMaxSpareChunks && front.capacity() >= kChunkSize &&
        front.capacity() <= 2 * kChunkSize)
      self->spareChunks_.push_back(std::move(front));
    stream.chunks.pop_front();
  }
  return 0;
}

int ConnectionCore::onStreamClose(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user,
                                  void*) {
  static_cast<ConnectionCore*>(user)->streams_.erase(id);
  // ngtcp2 leaves it to us to give the peer its stream credit back.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (id & 0x2)
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

int ConnectionCore::onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                                  void*) {
  auto* self = static_cast<ConnectionCore*>(user);
  if (auto handler = self->handler_) handler->onStreamReset(id, code);
  return 0;
}

int ConnectionCore::onExtendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<ConnectionCore*>(user);
  auto it = self->streams_.find(id);
  if (it != self->streams_.end() && it->second.hasWork() && !it->second.queued) {
    it->second.queued = true;
    self->sendQueue_.push_back(id);
  }
  return 0;
}

int ConnectionCore::onRecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size,
                                   void* user) {
  auto* self = static_cast<ConnectionCore*>(user);
  self->packetHadContent_ = true;
  auto handler = self->handler_;
  if (!handler) return 0;
  const ByteView datagram(data, size);
  switch (self->repeats_.arrived(datagram, DatagramRepeatFilter::Time(self->now()), self->repeatWindow())) {
    case DatagramRepeatFilter::Arrival::New:
      handler->onDatagram(datagram);
      break;
    case DatagramRepeatFilter::Arrival::Undecided:
      self->undecided_.emplace_back(datagram.begin(), datagram.end());
      break;
    case DatagramRepeatFilter::Arrival::Repeat:
      break;
  }
  return 0;
}

// A repair goes out within its deadline (by default twice the probe
// timeout) of the first copy; the late first copy comes within about a
// round trip of being overtaken. Half a second covers that on any path
// under 100 ms or so (this end's own deadline, the same path seen from
// here, stands in for the peer's on a slower one), and the sender's own
// repeats (a Register retried, a heartbeat) are further apart.
DatagramRepeatFilter::Time ConnectionCore::repeatWindow() const {
  constexpr DatagramRepeatFilter::Time kFloor = std::chrono::milliseconds(500);
  const DatagramRepeatFilter::Time rtt(smoothedRtt());
  return std::max<DatagramRepeatFilter::Time>({kFloor, 4 * rtt, repairDeadline() + 2 * rtt});
}

int ConnectionCore::onAckedDatagram(ngtcp2_conn*, std::uint64_t id, void* user) {
  auto* self = static_cast<ConnectionCore*>(user);
  if (auto freed = self->repair_.acked(id)) self->datagrams_.recycle(std::move(*freed));
  return 0;
}

// Called while ngtcp2 processes an ACK or a timer. The repair waits a
// little (repairHoldoff()) in case the datagram was only reordered, then
// joins the front of the queue (releaseDueRepairs()). One out for a probe
// timeout or longer was found lost by the probe sent then (a lone datagram:
// nothing after it to overtake it), and goes at once: it is late already.
int ConnectionCore::onLostDatagram(ngtcp2_conn* conn, std::uint64_t id, void* user) {
  auto* self = static_cast<ConnectionCore*>(user);
  const DatagramRepair::Time now(self->now());
  const DatagramRepair::Time probeTimeout(ngtcp2_conn_get_pto(conn));
  if (auto again = self->repair_.lost(id, now, self->repairDeadline(),
                                      self->repairHoldoff() * self->repair_.holdoffScale(now), probeTimeout)) {
    self->queueRepair(std::move(*again), now);
  }
  return 0;
}

void ConnectionCore::releaseDueRepairs() {
  const auto ts = DatagramRepair::Time(now());
  if (repair_.nextDue() > ts) return;  // every write pass asks; nearly always nothing is due
  const auto deadline = repairDeadline();
  while (auto again = repair_.takeDue(ts, deadline)) queueRepair(std::move(*again), ts);
}

void ConnectionCore::queueRepair(OutgoingDatagram again, DatagramRepair::Time now) {
  const bool wasEmpty = datagrams_.empty();
  if (!datagrams_.pushFront(std::move(again))) {
    repair_.giveUp(again);
    return;
  }
  if (wasEmpty) updateProgress(now.count());  // something waits from now on
}

ngtcp2_duration ConnectionCore::smoothedRtt() const {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  return info.smoothed_rtt;
}

DatagramRepair::Time ConnectionCore::repairDeadline() const {
  return repair_.deadline(DatagramRepair::Time(smoothedRtt()), DatagramRepair::Time(ngtcp2_conn_get_pto(conn_)));
}

// QUIC declares a datagram lost once three later packets are acknowledged,
// which a path that reorders by three packets does all the time; its own
// acknowledgement then follows within about a round trip (the peer
// acknowledges a packet that fills a gap at once, or within the 1 ms it may
// hold an acknowledgement for data). A quarter of the smoothed round trip,
// at least kMinRepairHoldoff, lets that acknowledgement cancel the repair,
// well within the deadline. A path that reorders by
// more shows it in needless repairs, which stretch the holdoff (see
// DatagramRepair::holdoffScale()).
DatagramRepair::Time ConnectionCore::repairHoldoff() const {
  return std::max<DatagramRepair::Time>(DatagramRepair::Time(smoothedRtt() / 4), kMinRepairHoldoff);
}

// A server installs its 1-RTT send keys as it answers the client's first
// flight; the peer's transport parameters (its stream limits) are known by
// then, so the layer above may send its opening streams with that answer
// instead of a round trip later.
int ConnectionCore::onTxKey(ngtcp2_conn*, ngtcp2_encryption_level level, void* user) {
  auto* self = static_cast<ConnectionCore*>(user);
  if (level != NGTCP2_ENCRYPTION_LEVEL_1RTT || self->earlyStreams_) return 0;
  if (!tls::alpnSelected(self->tls_.get(), self->alpn_)) return 0;  // refused at handshake completion
  self->earlyStreams_ = true;
  if (auto handler = self->handler_) handler->onEarlyStreamsAllowed();
  return 0;
}

// Until then the handshake's own packets (the client's Finished, their
// acknowledgements) leave at once; an acknowledgement is held for data only
// afterwards.
int ConnectionCore::onHandshakeConfirmed(ngtcp2_conn*, void* user) {
  static_cast<ConnectionCore*>(user)->handshakeConfirmed_ = true;
  return 0;
}

int ConnectionCore::onHandshakeCompleted(ngtcp2_conn*, void* user) {
  auto* self = static_cast<ConnectionCore*>(user);
  if (!tls::alpnSelected(self->tls_.get(), self->alpn_)) {
    CloseRecord record;
    record.info.kind = CloseInfo::Kind::HandshakeFailed;
    record.info.errorCode = NGTCP2_CRYPTO_ERROR | GNUTLS_A_NO_APPLICATION_PROTOCOL;
    record.info.description = fmt::format("handshake failed: peer did not select ALPN \"{}\"", self->alpn_);
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_transport_error(&ccerr, record.info.errorCode, nullptr, 0);
    record.farewell = ccerr;
    self->recordClose(std::move(record));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->lifecycle_ = Lifecycle::Established;
  self->handshakeCompleted_ = true;
  if (self->isServer_) {
    // A server's handshake is confirmed when it completes (RFC 9001, 4.1.2);
    // ngtcp2 calls onHandshakeConfirmed() on clients only.
    self->handshakeConfirmed_ = true;
    if (auto reg = self->registry_.lock()) reg->handshakeCompleted(self);
  }
  self->progressAt_ = self->now();
  logging::logger(kLogTarget).debug("QUIC {} handshake with {} completed", self->isServer_ ? "server" : "client",
                                    self->remote_.address().to_string());
  if (auto handler = self->handler_) handler->onHandshakeCompleted();
  return 0;
}

void ConnectionCore::onRand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
}

int ConnectionCore::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                      void* user) {
  auto* self = static_cast<ConnectionCore*>(user);
  if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = length;
  if (auto reg = self->registry_.lock()) reg->steerCid(cid->data, cid->datalen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, self->resetSecret_.data(), self->resetSecret_.size(),
                                                   cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (auto reg = self->registry_.lock()) reg->addCid(cid->data, cid->datalen, self);
  return 0;
}

int ConnectionCore::onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<ConnectionCore*>(user);
  if (auto reg = self->registry_.lock()) reg->removeCid(cid->data, cid->datalen);
  return 0;
}

int ConnectionCore::onStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  CloseRecord record;
  record.info.kind = CloseInfo::Kind::PeerClosed;
  record.info.description = "connection reset by peer (stateless reset)";
  static_cast<ConnectionCore*>(user)->recordClose(std::move(record));
  return 0;
}

int ConnectionCore::verifyCertificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref) return -1;
  auto* self = static_cast<ConnectionCore*>(ref->user_data);
  const auto failure = tls::checkServerCertificate(session, self->clientOptions_);
  if (failure) {
    logging::logger(kLogTarget).debug("QUIC client: {}", failure->description);
    CloseRecord record;
    record.info.kind = CloseInfo::Kind::HandshakeFailed;
    record.info.reason = failure->description;
    record.info.description = failure->description;
    record.info.errorCode = NGTCP2_CRYPTO_ERROR | failure->alert;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_tls_alert(&ccerr, failure->alert, nullptr, 0);
    record.farewell = ccerr;
    self->recordClose(std::move(record));
    return -1;
  }
  return 0;
}

}  // namespace tolvane::transport::quic
