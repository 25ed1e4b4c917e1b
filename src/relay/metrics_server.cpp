#include "relay/metrics_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "common/logging.h"
#include "relay/http_request.h"

namespace tolvane::relay {

namespace {

spdlog::logger& log() { return logging::logger(logging::kRelayTarget); }

// extra goes in verbatim before the Connection line, so it must be empty or consist of whole
// header lines, each ending in \r\n.
std::string response(int status, std::string_view reason, std::string_view body,
                     std::string_view contentType = "text/plain; charset=utf-8", std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
                     status, reason, contentType, body.size(), extra, body);
}

std::string errorResponse(int status) {
  switch (status) {
    case 400: return response(400, "Bad Request", "bad request\n");
    case 401: return response(401, "Unauthorized", "unauthorized\n", "text/plain; charset=utf-8",
                              "WWW-Authenticate: Bearer\r\n");
    case 404: return response(404, "Not Found", "not found: try /metrics or /healthz\n");
    case 405: return response(405, "Method Not Allowed", "only GET\n", "text/plain; charset=utf-8", "Allow: GET\r\n");
    case 431: return response(431, "Request Header Fields Too Large", "request too large\n");
    case 505: return response(505, "HTTP Version Not Supported", "HTTP/1.0 or HTTP/1.1 only\n");
    default: return response(500, "Internal Server Error", "error\n");
  }
}

}  // namespace

std::variant<std::shared_ptr<MetricsServer>, std::string> MetricsServer::open(asio::any_io_executor executor,
                                                                              const asio::ip::tcp::endpoint& listen,
                                                                              Render render,
                                                                              MetricsLimits limits) {
  asio::ip::tcp::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(listen.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec.message();
  return std::shared_ptr<MetricsServer>(
      new MetricsServer(executor, std::move(acceptor), std::move(render), limits));
}

MetricsServer::MetricsServer(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor, Render render,
                             MetricsLimits limits)
    : executor_(std::move(executor)), acceptor_(std::move(acceptor)), render_(std::move(render)), limits_(limits) {}

// After binding to port 0 this tells which port the kernel picked. On an error, such as a closed
// acceptor, the endpoint is a default-constructed one.
asio::ip::tcp::endpoint MetricsServer::localEndpoint() const {
  std::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void MetricsServer::start() { asio::co_spawn(executor_, acceptLoop(), asio::detached); }

// Closing aborts the pending accept, which ends acceptLoop(). Connections already in serve() go on
// until they are answered or reach their deadline.
void MetricsServer::stop() {
  std::error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<void> MetricsServer::acceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer pause(executor_);
  while (acceptor_.is_open()) {
    std::error_code ec;
    asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (ec) {
      // Out of descriptors, say: do not spin on it.
      log().warn("metrics: accepting failed: {}", ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto peer = socket.remote_endpoint(ec);
    const auto fromPeer = ec ? connectionsByAddress_.end() : connectionsByAddress_.find(peer.address());
    const std::size_t peerCount = fromPeer == connectionsByAddress_.end() ? 0 : fromPeer->second;
    if (ec || connections_ >= limits_.maxConnections || peerCount >= limits_.maxConnectionsPerAddress) {
      socket.close(ec);
      continue;
    }
    asio::co_spawn(executor_, serve(std::move(socket), peer.address()), asio::detached);
  }
}

namespace {

// Closes the socket when the timer runs out. The handler holds the socket
// itself: a time-out already queued when the exchange ends closes a socket
// that is still there.
void closeOnExpiry(asio::steady_timer& timer, std::chrono::milliseconds after,
                   const std::shared_ptr<asio::ip::tcp::socket>& socket) {
  timer.expires_after(after);
  timer.async_wait([socket](const std::error_code& ec) {
    if (!ec) {
      std::error_code ignored;
      socket->close(ignored);
    }
  });
}

}  // namespace

asio::awaitable<void> MetricsServer::serve(asio::ip::tcp::socket accepted, asio::ip::address peer) {
  auto self = shared_from_this();
  ++connections_;
  ++connectionsByAddress_[peer];
  struct Release {
    MetricsServer& server;
    asio::ip::address peer;
    ~Release() {
      --server.connections_;
      if (--server.connectionsByAddress_[peer] == 0) server.connectionsByAddress_.erase(peer);
    }
  } release{*this, peer};

  const auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
  // A short deadline for the head, so that idle connections give their
  // places back soon; a longer one for the whole exchange, so that a client
  // that reads the answer slowly loses its connection too.
  asio::steady_timer headDeadline(executor_);
  asio::steady_timer exchangeDeadline(executor_);
  closeOnExpiry(headDeadline, limits_.headTimeout, socket);
  closeOnExpiry(exchangeDeadline, limits_.exchangeTimeout, socket);

  std::string head;
  std::string reply;
  char buffer[1024];
  for (;;) {
    std::error_code ec;
    const std::size_t n =
        co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      headDeadline.cancel();
      exchangeDeadline.cancel();
      co_return;  // gone, or timed out
    }
    head.append(buffer, n);
    if (const auto end = findHeadEnd(head); end && end->consumed <= kMaxHeadSize) {
      reply = answer(std::string_view(head).substr(0, end->head));
      break;
    }
    if (head.size() >= kMaxHeadSize) {
      reply = errorResponse(431);
      break;
    }
  }
  headDeadline.cancel();
  std::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  socket->shutdown(asio::socket_base::shutdown_send, ec);
  socket->close(ec);
  exchangeDeadline.cancel();
}

std::string MetricsServer::answer(std::string_view head) {
  const auto parsed = parseHttpRequestHead(head);
  if (const int* status = std::get_if<int>(&parsed)) return errorResponse(*status);
  const HttpRequest& request = std::get<HttpRequest>(parsed);
  if (request.method != "GET") return errorResponse(405);
  // A liveness probe tells no more than that the relay answers, so it needs
  // no token: load balancers and service managers seldom carry one.
  if (request.target == "/healthz") return response(200, "OK", "ok\n");
  if (tokens_) {
    const auto token = request.authorization ? bearerToken(*request.authorization) : std::nullopt;
    if (!token || !tokens_->contains(*token)) return errorResponse(401);
  }
  if (request.target != "/metrics") return errorResponse(404);
  return response(200, "OK", render_(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace tolvane::relay
