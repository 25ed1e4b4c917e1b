#pragma once
// The WebTransport interface the worker, the protocol code and the relay use.
//
// Everything here runs on one Asio executor (a single-threaded io_context);
// no member may be called from another thread (a server on several threads
// has one endpoint per thread, each on its own executor). Sessions, connections and
// endpoints end when their last shared_ptr is released: there is no close()
// a caller must remember.
//
// The interface is abstract so that the protocol and worker code can be
// tested against a fake session; the real implementation is QUIC + HTTP/3
// (see makeQuicTransport()).
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/relaxed_counter.h"

namespace tolvane::transport {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Why a datagram could not be handed to the transport.
enum class SendError {
  NotConnected,          // "not connected"
  PeerNoDatagrams,       // "peer does not support datagrams"
  TooLarge,              // "datagram payload too large"
};
const char* describe(SendError error);

// The session has ended; `description` says why (idle time-out, the peer's
// CLOSE_WEBTRANSPORT_SESSION with its code and reason, a QUIC close with
// its code, a FIN or reset of the CONNECT stream, ...). Text the peer chose
// appears in it escaped (escapeForLog), so it may be logged as it is.
struct SessionEnded {
  std::string description;
};

// Round-trip time as the transport estimates it (RFC 9002 terms).
struct RttStats {
  std::chrono::nanoseconds smoothed{0};
  std::chrono::nanoseconds minimum{0};
  std::chrono::nanoseconds variation{0};
};

// How a sender repairs the datagrams its transport finds lost. QUIC never
// retransmits a DATAGRAM frame; a frame carried in datagrams is then lost
// whole, and a TCP carried inside the link backs off for every one. The
// sender keeps a copy of each datagram until it is acknowledged and sends a
// lost one again while it is young enough to be worth it: sooner than the
// carried TCP's own retransmission, within a couple of round trips.
struct DatagramRepairSettings {
  bool enabled = true;
  // Age (from its first transmission) past which a lost datagram is not
  // sent again. Zero: twice QUIC's probe timeout (at least twice the
  // smoothed round trip and minDeadline), since a lone datagram's loss is
  // found only once a probe sent a probe timeout after it is acknowledged.
  std::chrono::milliseconds deadline{0};
  std::chrono::milliseconds minDeadline{20};
  // Times one datagram is sent again at most.
  unsigned maxResends = 2;
  // Bytes of copies kept per connection; beyond it the oldest go first.
  // About the bytes in flight of a 100 Mbit/s path with an 80 ms round trip.
  std::size_t budgetBytes = 1024 * 1024;
};

// What repairing has done. Written on one executor; readable from any
// thread (the relay's metrics).
struct DatagramRepairCounters {
  RelaxedCounter repaired;       // lost datagrams sent again
  RelaxedCounter givenUp;        // lost datagrams not sent again (too old, too often, no copy, frame lost)
  RelaxedCounter copiesDropped;  // copies dropped for the byte budget before their fate was known
  // Datagrams sent again whose first copy turned out to have arrived: the
  // receiver got them twice (and drops the second, see DatagramRepeatFilter).
  RelaxedCounter duplicates;
  // Repairs that were waiting to go out when their first copy was
  // acknowledged after all, and so never went.
  RelaxedCounter cancelled;

  DatagramRepairCounters& operator+=(const DatagramRepairCounters& other) {
    repaired += other.repaired;
    givenUp += other.givenUp;
    copiesDropped += other.copiesDropped;
    duplicates += other.duplicates;
    cancelled += other.cancelled;
    return *this;
  }
};

// One WebTransport session: datagrams only.
class DatagramSession {
 public:
  virtual ~DatagramSession() = default;

  // Hands one datagram payload to the transport and returns at once.
  virtual std::optional<SendError> sendDatagram(ByteView payload) = 0;

  // As sendDatagram(), for one of several datagrams that are worth nothing
  // without each other (the chunks of one frame): `group` (non-zero) names
  // them, and once one of them is lost beyond repair the others are not
  // repaired. A transport that repairs nothing sends it as any other.
  virtual std::optional<SendError> sendGroupedDatagram(ByteView payload, std::uint64_t group) {
    (void)group;
    return sendDatagram(payload);
  }

  // Takes the oldest received datagram without waiting. Returns nullopt
  // when none is buffered. Buffered datagrams stay receivable after the
  // session has ended.
  virtual std::optional<Bytes> tryReceiveDatagram() = 0;

  // Set once the session has ended (and stays set).
  virtual std::optional<SessionEnded> ended() const = 0;

  // Completes when tryReceiveDatagram() would return a datagram or ended()
  // is set; at once if that holds already. It consumes nothing, so it can
  // be abandoned (Asio cancellation) at any moment without losing data.
  virtual asio::awaitable<void> waitReceivable() = 0;

  // Installs (or, empty, removes) a hook the transport runs on its own
  // executor as soon as a datagram is queued, before it wakes any
  // waitReceivable(); a hook that takes the datagram at once spares the
  // waiter a wake-up per datagram. False: this transport has no such hook,
  // and waiting is the only way to learn of arrivals. Users go through
  // receiveEach(), which uses whichever the transport has.
  virtual bool setArrivalHook(std::function<void()> hook) {
    (void)hook;
    return false;
  }

  // Largest payload sendDatagram() accepts right now (0 when the peer
  // supports no datagrams or the session is not up).
  virtual std::size_t maxDatagramPayload() const = 0;

  // False while the transport's send queue is full: a datagram sent now
  // would push out an older one. True once the session has ended, so that
  // sendDatagram() reports why.
  virtual bool canSendDatagram() const { return true; }

  // Completes when canSendDatagram() holds (at once if it does already).
  // Like waitReceivable() it can be abandoned at any moment.
  virtual asio::awaitable<void> waitSendable() { co_return; }

  // Datagrams handed to sendDatagram() that wait in the transport to go out.
  virtual std::size_t queuedDatagrams() const { return 0; }

  // The path's current estimates; nullopt when there are none (not up, or
  // a transport without them).
  virtual std::optional<RttStats> rttStats() const { return std::nullopt; }

  // What repairing lost datagrams has done in this session so far (zero for
  // a transport that repairs nothing); an ended session keeps its last counts.
  virtual DatagramRepairCounters repairCounters() const { return {}; }

  // How old a lost datagram may be and still be sent again, on this path
  // now; nullopt when this transport repairs nothing (or is not up).
  virtual std::optional<std::chrono::nanoseconds> repairDeadline() const { return std::nullopt; }

  // Whether both ends announced the wire extension `name` in the CONNECT
  // exchange (see ClientConfig::extensions); only then may it be used.
  virtual bool extensionAgreed(std::string_view name) const {
    (void)name;
    return false;
  }
};

// Waits for the next datagram, or the reason the session ended.
asio::awaitable<std::variant<Bytes, SessionEnded>> receiveDatagram(DatagramSession& session);

// How a session's user learns of arrivals: hands every datagram the session
// receives to `take`, in order, and completes with the reason the session
// ended once each datagram queued before the end has been taken. Where the
// transport has an arrival hook, `take` runs from it as the datagram is
// queued, so nothing wakes per datagram; otherwise, and for datagrams queued
// before the call, after waitReceivable(), yielding to the executor after
// every `batch` of them (0: never) so that other work on it gets a turn.
// Abandoned (Asio cancellation), it loses nothing, removes the hook and
// completes with nullopt. `take` must leave the session alive.
asio::awaitable<std::optional<SessionEnded>> receiveEach(DatagramSession& session, std::function<void(Bytes&&)> take,
                                                         std::size_t batch = 64);

namespace quic {
class QuicClock;
}

enum class CertificateVerification {
  HashPinned,     // W3C serverCertificateHashes rules against `pinnedDigests`
  RootsVerified,  // standard TLS server authentication
};

struct ClientConfig {
  asio::ip::address localAddress = asio::ip::address_v6::any();
  std::uint16_t localPort = 0;
  bool ipv6Only = false;
  CertificateVerification verification = CertificateVerification::RootsVerified;
  std::vector<Sha256Digest> pinnedDigests;
  // Zero: no keep-alive packets.
  std::chrono::seconds keepAliveInterval{0};
  std::chrono::seconds idleTimeout{30};
  std::chrono::seconds handshakeTimeout{10};
  DatagramRepairSettings repair{};
  // Where the connection reads the time and waits for its time-outs; null:
  // the steady clock. A test's clock runs them in simulated time.
  std::shared_ptr<quic::QuicClock> connectionClock;
  // Wire extensions asked for in the CONNECT request (the
  // tolvane-extensions header); a server that accepts some names them in
  // its answer, and only those are agreed.
  std::vector<std::string> extensions;
};

struct ConnectFailed {
  std::string description;
};

// A bound client socket from which one or more sessions are opened.
class ClientEndpoint {
 public:
  virtual ~ClientEndpoint() = default;
  virtual asio::ip::udp::endpoint localEndpoint() const = 0;

  // Resolves the URL's host (on a helper thread), runs the QUIC and TLS
  // handshake, HTTP/3 SETTINGS and extended CONNECT. Only https URLs with a
  // host are accepted.
  virtual asio::awaitable<std::variant<std::shared_ptr<DatagramSession>, ConnectFailed>> connect(
      std::string url) = 0;
};

// Creates client endpoints; the worker receives one so tests can substitute a fake.
class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  // Opens and binds the socket and returns at once, or the OS error.
  virtual std::variant<std::shared_ptr<ClientEndpoint>, std::error_code> createClientEndpoint(
      asio::any_io_executor executor, const ClientConfig& config) = 0;
};

// The QUIC + HTTP/3 implementation.
std::shared_ptr<ClientTransport> makeQuicTransport();

// ---- Server side (used by the relay and by tests) ----

struct ServerCredentials {
  std::string certificateChainPem;  // end-entity first
  std::string privateKeyPem;
};

// An extended CONNECT as the server sees it before answering.
struct ConnectRequest {
  std::string_view path;       // :path, query included
  std::string_view authority;  // :authority
  std::optional<std::string_view> origin;  // the origin header (browsers send one)
  asio::ip::udp::endpoint peer;
};

// The status to answer a CONNECT with: 200 opens the session; anything else
// refuses it, before the session exists, so none of its datagrams is handled.
using ConnectPolicy = std::function<int(const ConnectRequest&)>;

// What a server endpoint counts, read for metrics. Written on the
// endpoint's one executor only; readable from any thread.
struct ServerCounters {
  RelaxedCounter handshakesStarted;
  RelaxedCounter handshakesRefusedFull;     // no connection slot free
  RelaxedCounter handshakesRateLimited;     // the source address started too many
  RelaxedCounter handshakesTimedOut;
  RelaxedCounter handshakesFailed;          // TLS or protocol failure, or closed before completing
  RelaxedCounter retriesSent;               // address validation asked for under load
  RelaxedCounter invalidRetryTokens;
  RelaxedCounter statelessResetsSent;
  RelaxedCounter connectsRefused;           // CONNECT answered with a status other than 200
  // Datagrams the kernel dropped from the endpoint's full receive buffer:
  // the thread read more slowly than they came in.
  RelaxedCounter datagramsDroppedByKernel;
  DatagramRepairCounters repair;            // over every connection, ended ones included

  // Adds another endpoint's counts (for the metrics' totals).
  ServerCounters& operator+=(const ServerCounters& other) {
    handshakesStarted += other.handshakesStarted;
    handshakesRefusedFull += other.handshakesRefusedFull;
    handshakesRateLimited += other.handshakesRateLimited;
    handshakesTimedOut += other.handshakesTimedOut;
    handshakesFailed += other.handshakesFailed;
    retriesSent += other.retriesSent;
    invalidRetryTokens += other.invalidRetryTokens;
    statelessResetsSent += other.statelessResetsSent;
    connectsRefused += other.connectsRefused;
    datagramsDroppedByKernel += other.datagramsDroppedByKernel;
    repair += other.repair;
    return *this;
  }
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct ServerConfig {
  asio::ip::udp::endpoint listen;
  ServerCredentials credentials;
  std::chrono::seconds idleTimeout{30};
  std::size_t maxConnections = 1024;
  // Empty: every well-formed CONNECT is accepted.
  ConnectPolicy connectPolicy;
  // From this many handshakes in progress on, a new client must prove its
  // address with a Retry round trip first, so Initials from spoofed
  // addresses cannot fill the connection table.
  std::size_t retryAboveHandshakes = 16;
  // New handshakes per second from one source address (also the burst);
  // beyond it, the Initial is refused. Zero: no limit.
  std::uint32_t handshakesPerAddressPerSecond = 0;
  // On several threads, new sessions fill one thread up to this many before
  // the next takes them; zero: spread from the first one.
  std::size_t connectionsPerThread = 32;
  DatagramRepairSettings repair{};
  // Wire extensions this server agrees to when a client asks for them.
  std::vector<std::string> extensions;
  // Where connections read the time and wait for their time-outs, and the
  // handshake limits count their rates; null: the steady clock. One clock, so
  // a test's simulated time moves both.
  std::shared_ptr<quic::QuicClock> connectionClock;
};

// A session accepted by a server.
class ServerSession : public DatagramSession {
 public:
  // The CONNECT request's :path (path and query) and :authority.
  virtual const std::string& path() const = 0;
  virtual const std::string& authority() const = 0;
  virtual asio::ip::udp::endpoint peer() const = 0;
  // Sends CLOSE_WEBTRANSPORT_SESSION and FIN on the CONNECT stream.
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
};

// A client of this server and the connection IDs the server gave it: what a
// restarted server needs to tell that client at once that its connection
// is gone (a stateless reset for each ID), rather than at its next packet.
struct FormerPeer {
  asio::ip::udp::endpoint peer;
  std::vector<std::vector<std::uint8_t>> connectionIds;
};

class ServerEndpoint {
 public:
  virtual ~ServerEndpoint() = default;
  // This thread's live clients, at most `limit` of them, each with at most a
  // few of its connection IDs.
  virtual std::vector<FormerPeer> livePeers(std::size_t /*limit*/) const { return {}; }
  // Sends each former peer, from the front, a stateless reset for each of
  // its IDs while the server's reset rate allows; returns how many peers
  // were done (the rest are for a later call).
  virtual std::size_t resetFormerPeers(const std::vector<FormerPeer>& peers) { return peers.size(); }
  virtual asio::ip::udp::endpoint localEndpoint() const = 0;
  // Completes with the next established session (after a 2xx answer).
  virtual asio::awaitable<std::shared_ptr<ServerSession>> accept() = 0;
  // New connections use these credentials from now on; connections already
  // up keep theirs. The error text when they do not load (nothing changes).
  virtual std::optional<std::string> replaceCredentials(const ServerCredentials& credentials) = 0;
  virtual const ServerCounters& counters() const = 0;
};

// Binds the UDP socket and starts accepting QUIC connections.
std::variant<std::shared_ptr<ServerEndpoint>, std::error_code> listenWebTransport(
    asio::any_io_executor executor, const ServerConfig& config);

struct ServerThreads {
  std::vector<std::shared_ptr<ServerEndpoint>> endpoints;  // one per executor, in order
  bool steeredByKernel = false;  // packets reach their thread in the kernel (else the threads hand them over)
  // UDP socket buffer bytes asked for and given by the kernel.
  int receiveBufferWanted = 0;
  int receiveBufferGranted = 0;
  int sendBufferWanted = 0;
  int sendBufferGranted = 0;
};

// The server on several threads: one endpoint per executor on one address
// (SO_REUSEPORT), each to be used on its own executor only. A connection
// stays on the thread that took its first packet; the bounds of `config`
// (connections, Retry, handshakes per address) hold for all of them
// together. Each endpoint counts its own thread's events.
std::variant<ServerThreads, std::error_code> listenWebTransportThreads(std::vector<asio::any_io_executor> executors,
                                                                       const ServerConfig& config);

}  // namespace tolvane::transport
