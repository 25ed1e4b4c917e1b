// makeQuicTransport(): the client side of the WebTransport interface over
// the project's QUIC layer and the HTTP/3 connection of this folder.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <vector>

#include "transport/h3/h3_connection.h"
#include "transport/h3/url.h"
#include "transport/quic/quic_endpoint.h"
#include "transport/webtransport.h"

namespace tolvane::transport {

namespace {

using namespace asio::experimental::awaitable_operators;

// Picks the address to dial: IPv4 first (relays commonly listen on
// 0.0.0.0); a dual-stack IPv6 socket reaches IPv4 addresses too.
std::optional<asio::ip::udp::endpoint> pickRemote(const std::vector<asio::ip::udp::endpoint>& candidates,
                                                  const asio::ip::udp::endpoint& local, bool ipv6Only) {
  const bool localV6 = local.address().is_v6();
  std::optional<asio::ip::udp::endpoint> v4, v6;
  // Keeps the first address of each family, so the order of the candidates decides within a
  // family.
  for (const auto& endpoint : candidates) {
    if (endpoint.address().is_v4() && !v4) v4 = endpoint;
    if (endpoint.address().is_v6() && !v6) v6 = endpoint;
  }
  // An IPv6-only socket cannot reach IPv4, so there the IPv4 candidate is passed over. An IPv4
  // socket given only IPv6 candidates ends with nullopt.
  if (v4 && !(localV6 && ipv6Only)) return v4;
  if (v6 && localV6) return v6;
  return std::nullopt;
}

class QuicClientEndpointAdapter final : public ClientEndpoint {
 public:
  QuicClientEndpointAdapter(asio::any_io_executor executor, std::shared_ptr<quic::QuicClientEndpoint> endpoint,
                            ClientConfig config)
      : executor_(std::move(executor)), endpoint_(std::move(endpoint)), config_(std::move(config)) {}

  asio::ip::udp::endpoint localEndpoint() const override { return endpoint_->localEndpoint(); }

  asio::awaitable<std::variant<std::shared_ptr<DatagramSession>, ConnectFailed>> connect(std::string url) override {
    auto parsed = h3::parseWebTransportUrl(url);
    if (auto* bad = std::get_if<h3::UrlError>(&parsed)) co_return ConnectFailed{bad->description};
    const auto& target = std::get<h3::WebTransportUrl>(parsed);

    std::vector<asio::ip::udp::endpoint> candidates;
    std::error_code notLiteral;
    const auto literal = asio::ip::make_address(target.host, notLiteral);
    if (!notLiteral) {
      // An address needs no lookup. Asio's resolver would start a thread of
      // its own for getaddrinfo in every new worker: milliseconds of a
      // connect that takes a few on loopback.
      candidates.emplace_back(literal, target.port);
    } else {
      asio::ip::udp::resolver resolver(executor_);
      auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                           asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return ConnectFailed{fmt::format("name resolution failed: {}", ec.message())};
      for (const auto& entry : results) candidates.push_back(entry.endpoint());
    }
    const auto local = endpoint_->localEndpoint();
    auto remote = pickRemote(candidates, local, config_.ipv6Only);
    if (!remote) {
      co_return ConnectFailed{fmt::format("name resolution failed: no address of '{}' is reachable from {}",
                                          target.host, local.address().is_v6() ? "an IPv6 socket" : "an IPv4 socket")};
    }

    tls::ClientTlsOptions tls;
    tls.serverName = target.host;
    tls.verification = config_.verification;
    tls.pinnedDigests = config_.pinnedDigests;
    quic::TransportSettings settings;
    settings.idleTimeout = config_.idleTimeout;
    settings.keepAliveInterval = config_.keepAliveInterval;
    settings.handshakeTimeout = config_.handshakeTimeout;
    settings.repair = config_.repair;
    settings.clock = config_.connectionClock;

    h3::H3Options options;
    options.isServer = false;
    options.extensions = config_.extensions;
    auto h3 = std::make_shared<h3::H3Connection>(executor_, options);
    h3->setConnectTarget(target.authority, target.pathAndQuery);
    auto connection = endpoint_->connect(*remote, tls, settings, h3);
    if (!connection) co_return ConnectFailed{"could not start the QUIC handshake"};
    h3->attach(connection.get());

    // The QUIC layer bounds the handshake; this bounds a server that then
    // never answers with SETTINGS or a CONNECT response.
    asio::steady_timer deadline(executor_, 2 * config_.handshakeTimeout + std::chrono::seconds(1));
    co_await (h3->waitOutcome() || deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return ConnectFailed{"connect cancelled"};

    switch (h3->outcome()) {
      case h3::H3Connection::Outcome::Established:
        if (auto session = h3->takeClientSession()) {
          session->adoptConnection(std::move(connection));
          co_return std::shared_ptr<DatagramSession>(std::move(session));
        }
        co_return ConnectFailed{h3->closeDescription().empty() ? std::string("session lost") : h3->closeDescription()};
      case h3::H3Connection::Outcome::Failed: co_return ConnectFailed{h3->failure()};
      case h3::H3Connection::Outcome::Pending: break;
    }
    co_return ConnectFailed{h3->peerSettingsReceived() ? "timed out waiting for the CONNECT response"
                                                       : "timed out waiting for the server's HTTP/3 SETTINGS"};
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<quic::QuicClientEndpoint> endpoint_;
  ClientConfig config_;
};

// Keeps no state: each call opens a new endpoint on the configured local address and port, and an
// error from opening it is passed on unchanged.
class QuicTransport final : public ClientTransport {
 public:
  std::variant<std::shared_ptr<ClientEndpoint>, std::error_code> createClientEndpoint(
      asio::any_io_executor executor, const ClientConfig& config) override {
    auto opened = quic::QuicClientEndpoint::open(
        executor, asio::ip::udp::endpoint(config.localAddress, config.localPort), config.ipv6Only);
    if (auto* error = std::get_if<std::error_code>(&opened)) return *error;
    return std::make_shared<QuicClientEndpointAdapter>(
        executor, std::move(std::get<std::shared_ptr<quic::QuicClientEndpoint>>(opened)), config);
  }
};

}  // namespace

std::shared_ptr<ClientTransport> makeQuicTransport() { return std::make_shared<QuicTransport>(); }

}  // namespace tolvane::transport
