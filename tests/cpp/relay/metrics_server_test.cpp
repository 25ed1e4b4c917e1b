// The metrics listener as a scraper and a hostile neighbour meet it: plain
// blocking TCP clients against the server on its own event loop thread.
#include "relay/metrics_server.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <thread>
#include <vector>

namespace tolvane::relay {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

class MetricsServerTest : public ::testing::Test {
 protected:
  void start(MetricsLimits limits) {
    auto opened = MetricsServer::open(io_.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                      [] { return std::string("up 1\n"); }, limits);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<MetricsServer>>(opened)) << std::get<std::string>(opened);
    server_ = std::get<std::shared_ptr<MetricsServer>>(opened);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) asio::post(io_, [server = server_] { server->stop(); });
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  tcp::socket connect(const char* from = "127.0.0.1") {
    tcp::socket socket(client_);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket.connect(server_->localEndpoint());
    return socket;
  }

  // Everything the server sends until it closes; "" when it closed unanswered.
  static std::string exchange(tcp::socket& socket, std::string_view request) {
    std::error_code ec;
    if (!request.empty()) asio::write(socket, asio::buffer(request), ec);
    std::string reply;
    asio::read(socket, asio::dynamic_buffer(reply), ec);  // to end of file or reset
    return reply;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<MetricsServer> server_;
  asio::io_context client_;
};

// Deadlines far beyond the test: an answer can only come from the head
// being recognised, never from a time-out.
constexpr MetricsLimits kPatient{.maxConnections = 16,
                                 .maxConnectionsPerAddress = 4,
                                 .headTimeout = 60s,
                                 .exchangeTimeout = 120s};

TEST_F(MetricsServerTest, AHeadEndingInBareLineFeedsIsAnsweredAtOnce) {
  start(kPatient);
  for (const std::string_view request : {
           "GET /metrics HTTP/1.1\n\n",
           "GET /metrics HTTP/1.1\nHost: relay\n\n",
           "GET /metrics HTTP/1.1\r\nHost: relay\n\r\n",
           "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n",
       }) {
    auto socket = connect();
    const std::string reply = exchange(socket, request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << testing::PrintToString(request) << " -> " << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nup 1\n")) << reply;
  }
}

// The liveness probe answers without the token the metrics need; nothing
// else does.
TEST_F(MetricsServerTest, HealthNeedsNoTokenTheMetricsDo) {
  start(kPatient);
  asio::post(io_, [this] { server_->setTokens(std::get<TokenSet>(TokenSet::parse("scrape-me\n"))); });
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 401 "},
      {"GET /metrics HTTP/1.1\r\nAuthorization: Bearer scrape-me\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /healthz?x HTTP/1.1\r\n\r\n", "HTTP/1.1 401 "},
      {"POST /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
  };
  for (const auto& [request, start] : cases) {
    auto socket = connect();
    const std::string reply = exchange(socket, request);
    EXPECT_TRUE(reply.starts_with(start)) << testing::PrintToString(request) << " -> " << reply;
    if (request.starts_with("GET /healthz ")) EXPECT_TRUE(reply.ends_with("\r\n\r\nok\n")) << reply;
  }
}

TEST_F(MetricsServerTest, IdleConnectionsFromOneAddressDoNotKeepAScraperElsewhereOut) {
  start(kPatient);
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(connect("127.0.0.1"));

  // Accepted after all sixteen: when it is answered, they have been let in or
  // turned away.
  auto scraper = connect("127.0.0.2");
  EXPECT_TRUE(exchange(scraper, "GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 ")) << "scraper shut out";

  int answered = 0;
  for (auto& socket : idle) answered += exchange(socket, "GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 ");
  EXPECT_EQ(answered, 4) << "the first ones from that address, up to its bound";
}

TEST_F(MetricsServerTest, AConnectionWithoutAHeadIsClosedAtTheHeadDeadlineNotTheExchangeOne) {
  start({.headTimeout = 50ms, .exchangeTimeout = 600s});
  auto silent = connect();
  auto partial = connect();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(silent, ""), "");
  EXPECT_EQ(exchange(partial, "GET /metrics HTTP/1.1\r\nHost: relay\r\n"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300s) << "closed by the exchange deadline";
}

}  // namespace
}  // namespace tolvane::relay
