#pragma once
// Plain HTTP/1.1 on its own TCP listener, serving GET /metrics and the
// liveness probe GET /healthz (without a token), and nothing else. It is a wire parser facing whoever can reach the port, before any
// token is seen, so every request is bounded (MetricsLimits): its head to
// 8 KiB within a short deadline, its whole exchange in time, and the
// connections at once, in all and from one address (further ones are
// closed unanswered), so that idle connections from one address cannot keep
// a scraper elsewhere out. Each connection carries one request; the answer
// closes it.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "relay/token_set.h"

namespace tolvane::relay {

struct MetricsLimits {
  std::size_t maxConnections = 16;
  // A scraper sends one request at a time; a few more leave room for
  // several behind one NAT address.
  std::size_t maxConnectionsPerAddress = 4;
  // A scraper sends its head at once: a connection still without one after
  // this is idle, and holds a place no longer.
  std::chrono::milliseconds headTimeout{2000};
  // From the connection to the answer's last byte: a slow reader goes too.
  std::chrono::milliseconds exchangeTimeout{5000};
};

class MetricsServer : public std::enable_shared_from_this<MetricsServer> {
 public:
  static constexpr std::size_t kMaxHeadSize = 8192;

  using Render = std::function<std::string()>;

  // Binds and listens; the error text when it cannot.
  static std::variant<std::shared_ptr<MetricsServer>, std::string> open(asio::any_io_executor executor,
                                                                        const asio::ip::tcp::endpoint& listen,
                                                                        Render render, MetricsLimits limits = {});

  // With tokens, a request needs "Authorization: Bearer <one of them>".
  void setTokens(std::optional<TokenSet> tokens) { tokens_ = std::move(tokens); }
  asio::ip::tcp::endpoint localEndpoint() const;
  void start();
  void stop();

 private:
  MetricsServer(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor, Render render,
                MetricsLimits limits);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket, asio::ip::address peer);
  std::string answer(std::string_view head);

  asio::any_io_executor executor_;
  asio::ip::tcp::acceptor acceptor_;
  Render render_;
  MetricsLimits limits_;
  std::optional<TokenSet> tokens_;
  std::size_t connections_ = 0;
  std::map<asio::ip::address, std::size_t> connectionsByAddress_;
};

}  // namespace tolvane::relay
