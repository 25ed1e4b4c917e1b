#include "transport/quic/quic_endpoint.h"

#include <gnutls/crypto.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/hand_over_queue.h"
#include "common/keyed_rate_limit.h"
#include "common/logging.h"
#include "transport/quic/cid_steering.h"
#include "transport/quic/quic_core.h"
#include "transport/quic/retry_tokens.h"
#include "transport/quic/stateless_reset_limit.h"
#include "transport/tls/stateless_reset_secret.h"

namespace tolvane::transport::quic {
namespace {

constexpr std::string_view kLogTarget = "tolvane::transport";
// Clients must pad Initial packets to this size; anything smaller gets no
// answer (no amplification).
constexpr std::size_t kMinInitialSize = 1200;
constexpr std::uint8_t kLongHeaderBit = 0x80;
// The smallest short-header packet that can belong to a connection of ours:
// the first byte, our connection ID, and the 20 bytes header protection
// samples. A smaller one gets no stateless reset: the reset must be shorter
// than what it answers (so two endpoints never keep resetting each other)
// and still long enough to pass for a real packet.
constexpr std::size_t kMinResetTrigger = 1 + kServerCidLength + 20;
// A reset is about as long as a small packet to a client (our clients use
// zero-length connection IDs); never longer than the packet it answers.
constexpr std::size_t kMaxResetLength = 43;
// Resets a second: enough for a restarted relay to reset a full house of
// sessions (256 by default) in about a second, and since a reset is never
// larger than its trigger, no more traffic than that in any case.
constexpr std::uint32_t kResetsPerSecond = 256;
// A connection has few IDs at once (the active_connection_id_limit it
// offers); resets for more would only be traffic.
constexpr std::size_t kMaxResetIdsPerPeer = 8;
// Source addresses whose handshake rate is tracked at once.
constexpr std::size_t kMaxRateLimitedAddresses = 16384;
// Packets waiting to be handed to the thread that owns their connection
// (only those the kernel did not steer there itself); beyond, they are
// dropped as a full socket buffer would.
constexpr std::size_t kMaxForwardedPackets = 4096;
constexpr std::size_t kMaxForwardedBytes = 8 << 20;

// ---- client ----

// The handle the caller owns: releasing it closes the connection.
class ClientConnectionHandle final : public QuicConnection {
 public:
  explicit ClientConnectionHandle(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  ~ClientConnectionHandle() override { core_->release(); }

  bool isServer() const override { return false; }
  bool isEstablished() const override { return core_->isEstablished(); }
  bool isClosed() const override { return core_->isClosed(); }
  void setHandler(std::shared_ptr<QuicConnectionHandler> handler) override { core_->setHandler(std::move(handler)); }
  std::optional<std::int64_t> openBidiStream() override { return core_->openBidiStream(); }
  std::optional<std::int64_t> openUniStream() override { return core_->openUniStream(); }
  void writeStream(std::int64_t id, ByteView data, bool fin) override { core_->writeStream(id, data, fin); }
  void resetStream(std::int64_t id, std::uint64_t code) override { core_->resetStream(id, code); }
  void stopSending(std::int64_t id, std::uint64_t code) override { core_->stopSending(id, code); }
  using QuicConnection::sendDatagram;
  std::optional<SendError> sendDatagram(ByteView head, ByteView body, std::uint64_t repairGroup) override {
    return core_->sendDatagram(head, body, repairGroup);
  }
  std::size_t maxDatagramPayload() const override { return core_->maxDatagramPayload(); }
  std::size_t maxUdpPayload() const override { return core_->maxUdpPayload(); }
  bool datagramQueueHasRoom() const override { return core_->datagramQueueHasRoom(); }
  std::size_t queuedDatagrams() const override { return core_->queuedDatagrams(); }
  std::optional<RttStats> rttStats() const override { return core_->rttStats(); }
  DatagramRepairCounters datagramRepairCounters() const override { return core_->datagramRepairCounters(); }
  std::optional<std::chrono::nanoseconds> datagramRepairDeadline() const override {
    return core_->datagramRepairDeadline();
  }
  void close(std::uint64_t code, std::string_view reason) override { core_->close(code, reason); }
  asio::ip::udp::endpoint remoteEndpoint() const override { return core_->remoteEndpoint(); }

 private:
  std::shared_ptr<ConnectionCore> core_;
};

// Routes the socket's datagrams to the endpoint's connection; owned by the
// endpoint and by the connection, so either may go first.
struct ClientRoute {
  std::weak_ptr<ConnectionCore> connection;
};

class ClientEndpointImpl final : public QuicClientEndpoint {
 public:
  ClientEndpointImpl(std::shared_ptr<UdpSocket> socket, std::shared_ptr<ClientRoute> route)
      : socket_(std::move(socket)), route_(std::move(route)) {}

  asio::ip::udp::endpoint localEndpoint() const override { return socket_->localEndpoint(); }

  std::shared_ptr<QuicConnection> connect(const asio::ip::udp::endpoint& remote, const ClientTlsOptions& tls,
                                          const TransportSettings& settings,
                                          std::shared_ptr<QuicConnectionHandler> handler) override {
    std::shared_ptr<ConnectionCore> core;
    if (auto current = route_->connection.lock(); current && !current->isClosed()) {
      CloseInfo info;
      info.kind = CloseInfo::Kind::LocalClosed;
      info.description = "connection setup failed: the endpoint already has a connection";
      core = ConnectionCore::createFailed(socket_, std::move(handler), std::move(info));
    } else {
      // One server per client socket: a connected socket hears of a closed port.
      socket_->connectTo(remote);
      core = ConnectionCore::createClient(socket_, remote, tls, settings, std::move(handler));
      core->setAnchor(route_);
      route_->connection = core;
    }
    return std::make_shared<ClientConnectionHandle>(std::move(core));
  }

 private:
  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<ClientRoute> route_;
};

// ---- server ----

struct CidKey {
  std::uint8_t length = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  CidKey(const std::uint8_t* data, std::size_t size) {
    length = static_cast<std::uint8_t>(std::min<std::size_t>(size, bytes.size()));
    if (length) std::memcpy(bytes.data(), data, length);
  }
  bool operator==(const CidKey& other) const {
    return length == other.length && std::memcmp(bytes.data(), other.bytes.data(), length) == 0;
  }
};

struct CidHash {
  std::size_t operator()(const CidKey& key) const noexcept {
    // Connection IDs are random (ours) or chosen by the client; FNV-1a is
    // fine for a table the peer cannot grow beyond its limits.
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < key.length; ++i) h = (h ^ key.bytes[i]) * 1099511628211ULL;
    return static_cast<std::size_t>(h ^ key.length);
  }
};

class ServerEndpointImpl;

// A packet read by one thread for a connection another thread owns.
struct ForwardedPacket {
  asio::ip::udp::endpoint from;
  std::vector<std::uint8_t> data;
  bool placement = false;  // a new connection's first Initial, counted in ServerGroup::placing
};

// What the endpoints of one address (one per forwarding thread) share, so
// that the server's bounds hold for the whole server: connection slots,
// handshakes in progress (for Retry), handshakes per source address,
// stateless resets a second; and the secrets, so that any thread verifies
// the Retry tokens and knows the reset tokens any other issued.
struct ServerGroup {
  ServerGroup(std::size_t threads, std::size_t maxConnections, const ServerProtection& protection,
              const SteadyClock& clock, const ResetSecret& resetSecret)
      : threads(threads),
        maxConnections(maxConnections),
        retryAbove(protection.retryAboveHandshakes),
        connectionsPerThread(protection.connectionsPerThread),
        resetSecret(resetSecret),
        rateLimit(protection.handshakesPerAddressPerSecond, kMaxRateLimitedAddresses, clock),
        resetLimit(kResetsPerSecond, kResetsPerSecond) {
    for (std::size_t i = 0; i < threads; ++i)
      inboxes.push_back(std::make_unique<HandOverQueue<ForwardedPacket>>(kMaxForwardedPackets, kMaxForwardedBytes));
  }

  bool takeHandshake(const asio::ip::address& from) {
    const std::lock_guard lock(limitsMutex);
    return rateLimit.take(from);
  }
  bool takeReset() {
    const std::lock_guard lock(limitsMutex);
    return resetLimit.take(StatelessResetLimit::Clock::now());
  }

  const std::size_t threads;
  const std::size_t maxConnections;
  const std::size_t retryAbove;
  const std::size_t connectionsPerThread;
  const RetryTokens retryTokens;
  const ResetSecret resetSecret;
  std::atomic<std::size_t> connections{0};
  // New connections' Initials handed to a thread that has not made them
  // yet; they count towards the thread's share, so Initials that arrive
  // together do not all see the same number of connections.
  std::atomic<std::size_t> placing{0};
  std::atomic<std::size_t> handshaking{0};
  std::mutex limitsMutex;
  KeyedRateLimit<asio::ip::address> rateLimit;
  StatelessResetLimit resetLimit;
  // Set before any endpoint starts; read-only after.
  std::vector<std::weak_ptr<ServerEndpointImpl>> members;
  std::vector<asio::any_io_executor> executors;
  std::vector<std::unique_ptr<HandOverQueue<ForwardedPacket>>> inboxes;
};

class ServerEndpointImpl final : public QuicServerEndpoint,
                                 public CidRegistry,
                                 public std::enable_shared_from_this<ServerEndpointImpl> {
 public:
  ServerEndpointImpl(std::shared_ptr<ServerGroup> group, std::size_t index, std::shared_ptr<UdpSocket> socket,
                     std::shared_ptr<tls::ServerTlsContext> tls, std::string alpn, const TransportSettings& settings,
                     AcceptConnection accept, SteadyClock clock, std::shared_ptr<ServerCounters> counters)
      : group_(std::move(group)),
        index_(index),
        socket_(std::move(socket)),
        tls_(std::move(tls)),
        alpn_(std::move(alpn)),
        settings_(settings),
        accept_(std::move(accept)),
        clock_(std::move(clock)),
        counters_(counters ? std::move(counters) : std::make_shared<ServerCounters>()),
        resetSecret_(group_->resetSecret),
        outboxes_(group_->threads) {
    scratch_.resize(1500);
  }

  ~ServerEndpointImpl() override {
    auto connections = std::move(connections_);
    connections_.clear();
    group_->connections -= connections.size();
    group_->handshaking -= handshaking_.size();
    handshaking_.clear();
    cids_.clear();
    for (auto& [raw, core] : connections) core->shutdown("server endpoint closed");
  }

  void start() {
    UdpSocket::Receiver receiver;
    receiver.datagram = [weak = weak_from_this()](const asio::ip::udp::endpoint& from, std::uint8_t* data,
                                                  std::size_t size) {
      if (auto self = weak.lock()) self->onDatagram(from, data, size);
    };
    receiver.batchEnd = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onBatchEnd();
    };
    receiver.failed = [weak = weak_from_this()](std::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      logging::logger(kLogTarget).error("QUIC server socket failed: {}", ec.message());
      std::vector<std::shared_ptr<ConnectionCore>> all;
      for (auto& [raw, core] : self->connections_) all.push_back(core);
      for (auto& core : all) core->onSocketFailed(ec);
    };
    socket_->start(std::move(receiver));
  }

  asio::ip::udp::endpoint localEndpoint() const override { return socket_->localEndpoint(); }
  std::size_t connectionCount() const override { return connections_.size(); }

  // A failed handshake holds its slot until the connection has finished
  // draining, so it counts until then. Over all the group's threads.
  std::size_t handshakesInProgress() override {
    // Completed ones leave the list as they complete; failed ones when they finish (counted there).
    const std::size_t before = handshaking_.size();
    std::erase_if(handshaking_, [](ConnectionCore* core) { return core->handshakeCompleted(); });
    group_->handshaking -= before - handshaking_.size();
    return group_->handshaking.load();
  }

  void handshakeCompleted(ConnectionCore* connection) override {
    if (std::erase(handshaking_, connection) > 0) --group_->handshaking;
  }

  void steerCid(std::uint8_t* cid, std::size_t length) override {
    steerConnectionId(cid, length, index_, group_->threads);
  }

  // Packets other threads read for connections of this one.
  void takeForwarded() {
    group_->inboxes[index_]->takeAll(forwardedScratch_);
    for (auto& packet : forwardedScratch_) {
      onDatagram(packet.from, packet.data.data(), packet.data.size(), true);
      if (packet.placement) --group_->placing;
    }
    forwardedScratch_.clear();
    onBatchEnd();
  }

  std::optional<std::string> replaceCredentials(const ServerCredentials& credentials) override {
    auto context = tls::ServerTlsContext::create(credentials);
    if (auto* error = std::get_if<std::string>(&context)) return *error;
    // Connections hold the context they started with, so it lives on for them.
    tls_ = std::get<std::shared_ptr<tls::ServerTlsContext>>(std::move(context));
    return std::nullopt;
  }

  void addCid(const std::uint8_t* cid, std::size_t length, ConnectionCore* connection) override {
    cids_[CidKey(cid, length)] = connection;
  }
  void removeCid(const std::uint8_t* cid, std::size_t length) override { cids_.erase(CidKey(cid, length)); }
  void connectionFinished(ConnectionCore* connection) override {
    std::erase_if(cids_, [connection](const auto& entry) { return entry.second == connection; });
    const bool wasHandshaking = std::erase(handshaking_, connection) > 0;
    if (wasHandshaking) --group_->handshaking;
    if (wasHandshaking && !connection->handshakeCompleted()) {
      if (connection->closeKind() == CloseInfo::Kind::HandshakeTimeout) {
        ++counters_->handshakesTimedOut;
      } else {
        ++counters_->handshakesFailed;
      }
    }
    if (connections_.erase(connection) > 0) --group_->connections;
  }

 private:
  // `forwarded`: handed over by the thread that read it; never handed on again.
  void onDatagram(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size, bool forwarded = false) {
    if (group_->threads > 1 && !forwarded) {
      if (auto owner = steeredThread(data, size, group_->threads); owner && *owner != index_) {
        outboxes_[*owner].push_back(ForwardedPacket{from, std::vector<std::uint8_t>(data, data + size)});
        return;
      }
    }
    ngtcp2_version_cid vc{};
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, kServerCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      sendVersionNegotiation(from, vc, size);
      return;
    }
    if (rv != 0) return;
    if (vc.dcidlen <= NGTCP2_MAX_CIDLEN) {
      if (auto it = cids_.find(CidKey(vc.dcid, vc.dcidlen)); it != cids_.end()) {
        deliver(it->second, from, data, size);
        return;
      }
    }
    if ((data[0] & kLongHeaderBit) == 0) {
      sendStatelessReset(from, vc, size);
      return;
    }
    ngtcp2_pkt_hd hd{};
    if (size < kMinInitialSize || ngtcp2_accept(&hd, data, size) != 0) return;
    if (!forwarded && group_->threads > 1 && group_->connectionsPerThread > 0) {
      // A small relay keeps its sessions on few threads: a frame between
      // two sessions of one thread needs no hand-over, which wakes the
      // other thread (about 120 µs a hop on loopback). New connections fill
      // thread 0 first, then thread 1, and so on; once every thread has its
      // share they stay where the client's ID put them. A retransmitted
      // Initial arrives here again and goes the same way, unless the count
      // crossed a boundary meanwhile: then the second attempt is refused or
      // times out on the other thread, and the client's first one goes on.
      const std::size_t slot = group_->connections.load() + group_->placing.fetch_add(1);
      const std::size_t target = slot / group_->connectionsPerThread;
      if (target < group_->threads && target != index_) {
        outboxes_[target].push_back(ForwardedPacket{from, std::vector<std::uint8_t>(data, data + size), true});
        return;
      }
      --group_->placing;  // made here, below: the connection counts itself
    }
    std::optional<ngtcp2_cid> originalDcid;
    if (hd.type == NGTCP2_PKT_INITIAL && hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      const auto odcid = group_->retryTokens.verify(ByteView(hd.token, hd.tokenlen), hd.version, from,
                                                    ByteView(hd.dcid.data, hd.dcid.datalen), now());
      if (!odcid) {
        ++counters_->invalidRetryTokens;
        refuse(from, hd, NGTCP2_INVALID_TOKEN, "invalid token");
        return;
      }
      ngtcp2_cid original{};
      original.datalen = odcid->size();
      std::memcpy(original.data, odcid->data(), odcid->size());
      originalDcid = original;
    }
    // Other tokens (NEW_TOKEN is never issued here) prove nothing and are ignored.
    if (!originalDcid && handshakesInProgress() >= group_->retryAbove) {
      sendRetry(from, hd);
      return;
    }
    if (group_->connections.load() >= group_->maxConnections) {
      ++counters_->handshakesRefusedFull;
      refuse(from, hd, NGTCP2_CONNECTION_REFUSED, "server busy");
      return;
    }
    if (!group_->takeHandshake(from.address())) {
      ++counters_->handshakesRateLimited;
      refuse(from, hd, NGTCP2_CONNECTION_REFUSED, "too many handshakes from this address");
      return;
    }
    auto core = ConnectionCore::createServer(socket_, weak_from_this(), hd, from, tls_, alpn_, settings_,
                                             resetSecret_, originalDcid ? &*originalDcid : nullptr);
    if (!core) {
      ++counters_->handshakesFailed;
      return;
    }
    ++counters_->handshakesStarted;
    handshaking_.push_back(core.get());
    ++group_->handshaking;
    auto handler = accept_ ? accept_(core) : nullptr;
    if (!handler) {
      connectionFinished(core.get());
      return;
    }
    core->setHandler(std::move(handler));
    if (connections_.emplace(core.get(), core).second) ++group_->connections;
    deliver(core.get(), from, data, size);
  }

  void deliver(ConnectionCore* raw, const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size) {
    auto it = connections_.find(raw);
    if (it == connections_.end()) return;
    std::shared_ptr<ConnectionCore> core = it->second;
    core->onPacket(from, data, size);
    if (dirty_.empty() || dirty_.back() != core) dirty_.push_back(std::move(core));
  }

  // The write runs one executor turn later: the handlers this batch woke
  // (posted before it) answer first, so their datagrams share packets with
  // the acknowledgements instead of following them in packets of their own.
  void onBatchEnd() {
    if (const std::uint32_t drops = socket_->kernelDrops(); drops != kernelDropsSeen_) {
      counters_->datagramsDroppedByKernel += static_cast<std::uint32_t>(drops - kernelDropsSeen_);  // wraps as the kernel's
      kernelDropsSeen_ = drops;
    }
    if (!dirty_.empty()) {
      asio::post(socket_->executor(), [dirty = std::move(dirty_)] {
        for (const auto& core : dirty) core->flush();
      });
      dirty_.clear();
    }
    for (std::size_t owner = 0; owner < outboxes_.size(); ++owner) {
      if (outboxes_[owner].empty()) continue;
      const auto pushed = group_->inboxes[owner]->push(
          outboxes_[owner], [](const ForwardedPacket& packet) { return packet.data.size(); },
          [this](const ForwardedPacket& packet) {
            if (packet.placement) --group_->placing;
          });
      if (pushed.refused > 0)
        logging::logger(kLogTarget).debug("QUIC server: {} packets for thread {} dropped: it is backed up",
                                          pushed.refused, owner);
      if (pushed.wake) {
        asio::post(group_->executors[owner], [weak = group_->members[owner]] {
          if (auto member = weak.lock()) member->takeForwarded();
        });
      }
    }
  }

  std::vector<FormerPeer> livePeers(std::size_t limit) const override {
    std::unordered_map<const ConnectionCore*, std::size_t> byCore;
    std::vector<FormerPeer> peers;
    for (const auto& [key, core] : cids_) {
      // Only IDs this server made carry its reset token; the client's own
      // first choice of ID does not.
      if (key.length != kServerCidLength) continue;
      auto [at, added] = byCore.try_emplace(core, peers.size());
      if (added) {
        if (peers.size() >= limit) continue;
        peers.push_back({core->remoteEndpoint(), {}});
      } else if (at->second >= peers.size()) {
        continue;
      }
      auto& ids = peers[at->second].connectionIds;
      if (ids.size() < kMaxResetIdsPerPeer) ids.emplace_back(key.bytes.begin(), key.bytes.begin() + key.length);
    }
    return peers;
  }

  std::size_t resetFormerPeers(const std::vector<FormerPeer>& peers) override {
    std::size_t done = 0;
    for (const auto& former : peers) {
      const std::size_t ids = std::min(former.connectionIds.size(), kMaxResetIdsPerPeer);
      for (std::size_t i = 0; i < ids; ++i) {
        const auto& id = former.connectionIds[i];
        if (id.size() != kServerCidLength) continue;
        ngtcp2_version_cid vc{};
        vc.dcid = id.data();
        vc.dcidlen = id.size();
        // A peer is only done when all its IDs went: the reset it still
        // needs may be for the ID it uses now.
        if (!sendStatelessReset(former.peer, vc, kMaxResetLength + 1)) return done;
      }
      ++done;
    }
    return done;
  }

  // A short-header packet for a connection this endpoint does not know,
  // most likely one from before a restart: the reset tells its sender at
  // once instead of at its idle time-out (RFC 9000, 10.3).
  // False only when the rate limit held it back.
  bool sendStatelessReset(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& vc, std::size_t size) {
    if (size < kMinResetTrigger || vc.dcidlen != kServerCidLength) return true;
    if (!group_->takeReset()) {
      logging::logger(kLogTarget).debug("QUIC server: no stateless reset to {}: rate limit reached",
                                        to.address().to_string());
      return false;
    }
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_.data(), resetSecret_.size(), &cid) != 0)
      return true;
    const std::size_t length = std::min(size - 1, kMaxResetLength);
    // The first byte is unpredictable too; ngtcp2 sets its form bits.
    std::uint8_t unpredictable[kMaxResetLength];
    const std::size_t unpredictableLength = length - NGTCP2_STATELESS_RESET_TOKENLEN;
    gnutls_rnd(GNUTLS_RND_NONCE, unpredictable, unpredictableLength);
    const ngtcp2_ssize n =
        ngtcp2_pkt_write_stateless_reset(scratch_.data(), scratch_.size(), token, unpredictable, unpredictableLength);
    if (n <= 0) return true;
    socket_->send(to, scratch_.data(), static_cast<std::size_t>(n));
    ++counters_->statelessResetsSent;
    logging::logger(kLogTarget).debug("QUIC server: stateless reset to {} for an unknown connection",
                                      to.address().to_string());
    return true;
  }

  void sendVersionNegotiation(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& vc, std::size_t size) {
    if (size < kMinInitialSize) return;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(scratch_.data(), scratch_.size(), unused, vc.scid,
                                                                vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) socket_->send(to, scratch_.data(), static_cast<std::size_t>(n));
  }

  void refuse(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& hd, std::uint64_t code,
              std::string_view reason) {
    const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
        scratch_.data(), scratch_.size(), hd.version, &hd.scid, &hd.dcid, code,
        reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    if (n > 0) socket_->send(to, scratch_.data(), static_cast<std::size_t>(n));
    logging::logger(kLogTarget).debug("QUIC server refused {}: {} ({} connections)", to.address().to_string(), reason,
                                      connections_.size());
  }

  // The Retry is smaller than the padded Initial it answers: no amplification.
  void sendRetry(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& hd) {
    ngtcp2_cid scid{};
    scid.datalen = kServerCidLength;
    gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
    steerCid(scid.data, scid.datalen);
    const auto token = group_->retryTokens.issue(hd.version, to, ByteView(scid.data, scid.datalen),
                                                 ByteView(hd.dcid.data, hd.dcid.datalen), now());
    if (token.empty()) return;
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(scratch_.data(), scratch_.size(), hd.version, &hd.scid, &scid,
                                                     &hd.dcid, token.data(), token.size());
    if (n <= 0) return;
    socket_->send(to, scratch_.data(), static_cast<std::size_t>(n));
    ++counters_->retriesSent;
  }

  RetryTokens::Time now() const {
    return std::chrono::duration_cast<RetryTokens::Time>(clock_().time_since_epoch());
  }

  std::shared_ptr<ServerGroup> group_;
  const std::size_t index_;  // this endpoint's thread in the group
  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<tls::ServerTlsContext> tls_;
  std::string alpn_;
  TransportSettings settings_;
  AcceptConnection accept_;
  SteadyClock clock_;
  std::shared_ptr<ServerCounters> counters_;
  const ResetSecret resetSecret_;
  std::vector<std::vector<ForwardedPacket>> outboxes_;  // per owning thread, sent at the batch's end
  std::vector<ForwardedPacket> forwardedScratch_;
  std::uint32_t kernelDropsSeen_ = 0;
  std::vector<ConnectionCore*> handshaking_;  // created and not yet finished; see handshakesInProgress()
  std::vector<std::uint8_t> scratch_;
  std::unordered_map<CidKey, ConnectionCore*, CidHash> cids_;
  std::unordered_map<ConnectionCore*, std::shared_ptr<ConnectionCore>> connections_;
  std::vector<std::shared_ptr<ConnectionCore>> dirty_;
};

}  // namespace

std::variant<std::shared_ptr<QuicClientEndpoint>, std::error_code> QuicClientEndpoint::open(
    asio::any_io_executor executor, const asio::ip::udp::endpoint& local, bool ipv6Only) {
  auto opened = UdpSocket::open(std::move(executor), local, ipv6Only);
  if (auto* ec = std::get_if<std::error_code>(&opened)) return *ec;
  auto socket = std::get<std::shared_ptr<UdpSocket>>(std::move(opened));
  auto route = std::make_shared<ClientRoute>();
  UdpSocket::Receiver receiver;
  receiver.datagram = [weak = std::weak_ptr(route)](const asio::ip::udp::endpoint& from, std::uint8_t* data,
                                                    std::size_t size) {
    if (auto r = weak.lock())
      if (auto core = r->connection.lock()) core->onPacket(from, data, size);
  };
  // As on the server: write after the handlers woken by this batch.
  receiver.batchEnd = [weak = std::weak_ptr(route), executor = socket->executor()] {
    asio::post(executor, [weak] {
      if (auto r = weak.lock())
        if (auto core = r->connection.lock()) core->flush();
    });
  };
  receiver.failed = [weak = std::weak_ptr(route)](std::error_code ec) {
    if (auto r = weak.lock())
      if (auto core = r->connection.lock()) core->onSocketFailed(ec);
  };
  // The socket talks to one server only, so a port unreachable during the
  // handshake means nobody listens there: fail now, not at the time-out.
  receiver.refused = [weak = std::weak_ptr(route)] {
    if (auto r = weak.lock())
      if (auto core = r->connection.lock()) core->onRefusedDuringHandshake();
  };
  socket->start(std::move(receiver));
  return std::shared_ptr<QuicClientEndpoint>(std::make_shared<ClientEndpointImpl>(std::move(socket), route));
}

std::variant<std::shared_ptr<QuicServerEndpoint>, std::error_code> QuicServerEndpoint::open(
    asio::any_io_executor executor, const asio::ip::udp::endpoint& local, const ServerTlsOptions& tls,
    const TransportSettings& settings, std::size_t maxConnections, AcceptConnection accept,
    ServerProtection protection) {
  std::vector<ServerThread> threads(1);
  threads[0].executor = std::move(executor);
  threads[0].accept = std::move(accept);
  threads[0].counters = protection.counters;
  auto opened = openGroup(std::move(threads), local, tls, settings, maxConnections, std::move(protection));
  if (auto* ec = std::get_if<std::error_code>(&opened)) return *ec;
  return std::move(std::get<ServerEndpointGroup>(opened).endpoints.front());
}

std::variant<ServerEndpointGroup, std::error_code> QuicServerEndpoint::openGroup(
    std::vector<ServerThread> threads, const asio::ip::udp::endpoint& local, const ServerTlsOptions& tls,
    const TransportSettings& settings, std::size_t maxConnections, ServerProtection protection) {
  if (threads.empty()) return std::make_error_code(std::errc::invalid_argument);
  auto context = tls::ServerTlsContext::create(tls.credentials);
  if (auto* error = std::get_if<std::string>(&context)) {
    logging::logger(kLogTarget).error("QUIC server: {}", *error);
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::vector<asio::any_io_executor> executors;
  for (const auto& thread : threads) executors.push_back(thread.executor);
  const auto program = steeringProgram(threads.size());
  auto opened = UdpSocket::openGroup(executors, local, threads.size() > 1 ? std::span(program) : std::span<const sock_filter>());
  if (auto* ec = std::get_if<std::error_code>(&opened)) return *ec;
  auto& sockets = std::get<UdpSocket::Group>(opened);

  // Derived from the key, so that after a restart with the same key the
  // tokens of the previous run's connections still match.
  ResetSecret resetSecret{};
  if (auto secret = tls::deriveStatelessResetSecret(tls.credentials.privateKeyPem)) {
    resetSecret = *secret;
  } else {
    logging::logger(kLogTarget).warn(
        "QUIC server: cannot derive the stateless reset secret from the private key; "
        "clients of this run will not be reset after a restart");
    gnutls_rnd(GNUTLS_RND_KEY, resetSecret.data(), resetSecret.size());
  }
  SteadyClock clock =
      protection.clock ? protection.clock : SteadyClock([] { return std::chrono::steady_clock::now(); });
  auto group = std::make_shared<ServerGroup>(threads.size(), maxConnections, protection, clock, resetSecret);
  group->executors = executors;
  ServerEndpointGroup result;
  result.steeredByKernel = sockets.steered;
  result.bufferSizes = sockets.sockets.front()->bufferSizes();
  std::vector<std::shared_ptr<ServerEndpointImpl>> members;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // Each thread's connections count their repairs in that thread's
    // counters: one writer each, summed for the metrics.
    TransportSettings threadSettings = settings;
    if (!threadSettings.repairTotals && threads[i].counters)
      threadSettings.repairTotals = std::shared_ptr<DatagramRepairCounters>(threads[i].counters, &threads[i].counters->repair);
    auto member = std::make_shared<ServerEndpointImpl>(
        group, i, sockets.sockets[i], std::get<std::shared_ptr<tls::ServerTlsContext>>(context), tls.alpn,
        threadSettings, std::move(threads[i].accept), clock, std::move(threads[i].counters));
    group->members.push_back(member);
    members.push_back(member);
  }
  // Each starts reading on its own thread's executor.
  for (auto& member : members) {
    member->start();
    result.endpoints.push_back(std::move(member));
  }
  return result;
}

}  // namespace tolvane::transport::quic
