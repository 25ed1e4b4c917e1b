#pragma once
// QUIC client and server endpoints: a UDP socket each, driven by Asio.
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "transport/quic/quic_clock.h"
#include "transport/quic/quic_connection.h"
#include "transport/quic/udp_socket.h"
#include "transport/tls/client_tls_options.h"
#include "transport/webtransport.h"

namespace tolvane::transport::quic {

struct TransportSettings {
  std::chrono::seconds idleTimeout{30};
  std::chrono::seconds keepAliveInterval{0};  // 0: none
  std::chrono::seconds handshakeTimeout{10};
  std::uint64_t maxDatagramFrameSize = 65535;  // announced to the peer
  // A connection that is owed an acknowledgement (datagrams waiting for
  // the congestion window, stream data, or any ack-eliciting packet in
  // flight, a keep-alive PING too) and gets none at all for this long, and
  // for three backed-off probe timeouts, is given up
  // (CloseInfo::Kind::NoProgress) instead of looking alive while it
  // carries nothing. Zero: never.
  std::chrono::milliseconds progressTimeout{3000};
  // Where connections read the time and wait; null: the steady clock.
  std::shared_ptr<QuicClock> clock;
  // Lost datagrams sent again while young enough (see datagram_repair.h).
  DatagramRepairSettings repair{};
  // Every connection made with these settings adds its counts here too
  // (a server's over all its connections); null: none.
  std::shared_ptr<DatagramRepairCounters> repairTotals;
};

// A client connection's handshake is set up by the TLS layer's options.
using tls::ClientTlsOptions;

class QuicClientEndpoint {
 public:
  virtual ~QuicClientEndpoint() = default;

  // Opens and binds the UDP socket; returns at once.
  static std::variant<std::shared_ptr<QuicClientEndpoint>, std::error_code> open(
      asio::any_io_executor executor, const asio::ip::udp::endpoint& local, bool ipv6Only);

  virtual asio::ip::udp::endpoint localEndpoint() const = 0;

  // Starts a handshake; the outcome arrives through the handler
  // (onHandshakeCompleted or onClosed). One connection per endpoint.
  // Releasing the returned connection's last shared_ptr closes it.
  virtual std::shared_ptr<QuicConnection> connect(const asio::ip::udp::endpoint& remote,
                                                  const ClientTlsOptions& tls,
                                                  const TransportSettings& settings,
                                                  std::shared_ptr<QuicConnectionHandler> handler) = 0;
};

struct ServerTlsOptions {
  ServerCredentials credentials;
  std::string alpn = "h3";
};

// Called for every new connection after its Initial packet was accepted;
// returns the handler for it. The server endpoint keeps the connection
// alive until it has closed.
using AcceptConnection = std::function<std::shared_ptr<QuicConnectionHandler>(std::shared_ptr<QuicConnection>)>;

// How a server guards its connection table against floods of Initials.
struct ServerProtection {
  // From this many handshakes in progress on, an Initial without a valid
  // Retry token is answered with a Retry: only a client that receives at its
  // address can come back, so spoofed sources never get a slot.
  std::size_t retryAboveHandshakes = std::numeric_limits<std::size_t>::max();
  // New connections per second from one source address (also the burst),
  // counted once the address is validated or no validation is asked for.
  // Zero: no limit.
  std::uint32_t handshakesPerAddressPerSecond = 0;
  // On several threads: new connections fill thread 0 up to this many, then
  // thread 1, and so on, so that a small server's connections share a
  // thread; zero: each stays on the thread its client's first ID names.
  std::size_t connectionsPerThread = 32;
  SteadyClock clock;  // empty: std::chrono::steady_clock
  std::shared_ptr<ServerCounters> counters;  // null: counted privately
};

class QuicServerEndpoint;

// One forwarding thread of a server: its executor, how its connections are
// accepted, and what it counts (null: counted privately).
struct ServerThread {
  asio::any_io_executor executor;
  AcceptConnection accept;
  std::shared_ptr<ServerCounters> counters;
};

struct ServerEndpointGroup {
  std::vector<std::shared_ptr<QuicServerEndpoint>> endpoints;  // one per thread, in order
  bool steeredByKernel = false;  // the kernel routes by connection ID (else the threads hand packets over)
  UdpSocket::BufferSizes bufferSizes;  // the first socket's; all are alike
};

class QuicServerEndpoint {
 public:
  virtual ~QuicServerEndpoint() = default;

  static std::variant<std::shared_ptr<QuicServerEndpoint>, std::error_code> open(
      asio::any_io_executor executor, const asio::ip::udp::endpoint& local, const ServerTlsOptions& tls,
      const TransportSettings& settings, std::size_t maxConnections, AcceptConnection accept,
      ServerProtection protection = {});

  // One endpoint per thread on one address (SO_REUSEPORT), each used on
  // its thread's executor only. Packets reach the thread that owns their
  // connection (see cid_steering.h); the bounds (`maxConnections`, Retry
  // above `retryAboveHandshakes`, handshakes per address) hold for the
  // group as a whole. `protection.counters` is not used: each thread has its own.
  static std::variant<ServerEndpointGroup, std::error_code> openGroup(
      std::vector<ServerThread> threads, const asio::ip::udp::endpoint& local, const ServerTlsOptions& tls,
      const TransportSettings& settings, std::size_t maxConnections, ServerProtection protection = {});

  virtual asio::ip::udp::endpoint localEndpoint() const = 0;
  // This thread's connections.
  virtual std::size_t connectionCount() const = 0;
  // Connections whose handshake has not completed and that have not
  // finished (a failed one is counted until it has drained), in the group.
  virtual std::size_t handshakesInProgress() = 0;
  // Later connections use these; those up keep the ones they started with.
  virtual std::optional<std::string> replaceCredentials(const ServerCredentials& credentials) = 0;
  // See ServerEndpoint::livePeers and resetFormerPeers.
  virtual std::vector<FormerPeer> livePeers(std::size_t limit) const = 0;
  virtual std::size_t resetFormerPeers(const std::vector<FormerPeer>& peers) = 0;
};

}  // namespace tolvane::transport::quic
