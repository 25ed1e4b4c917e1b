#pragma once
// Plain HTTP/1.1 on its own TCP listener, serving GET /metrics and nothing
// else. It is a wire parser facing whoever can reach the port, so every
// request is bounded: its head to 8 KiB, its whole exchange to 5 s, and at
// most 16 connections at once (further ones are closed unanswered). Each
// connection carries one request; the answer closes it.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "relay/token_set.h"

namespace tolvane::relay {

class MetricsServer : public std::enable_shared_from_this<MetricsServer> {
 public:
  static constexpr std::size_t kMaxHeadSize = 8192;
  static constexpr std::size_t kMaxConnections = 16;
  static constexpr std::chrono::seconds kExchangeTimeout{5};

  using Render = std::function<std::string()>;

  // Binds and listens; the error text when it cannot.
  static std::variant<std::shared_ptr<MetricsServer>, std::string> open(asio::any_io_executor executor,
                                                                        const asio::ip::tcp::endpoint& listen,
                                                                        Render render);

  // With tokens, a request needs "Authorization: Bearer <one of them>".
  void setTokens(std::optional<TokenSet> tokens) { tokens_ = std::move(tokens); }
  asio::ip::tcp::endpoint localEndpoint() const;
  void start();
  void stop();

 private:
  MetricsServer(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor, Render render);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  std::string answer(std::string_view head);

  asio::any_io_executor executor_;
  asio::ip::tcp::acceptor acceptor_;
  Render render_;
  std::optional<TokenSet> tokens_;
  std::size_t connections_ = 0;
};

}  // namespace tolvane::relay
