// The WebTransport interface end to end over real QUIC on loopback.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "simulated_clock.h"
#include "transport/tls/certificate.h"
#include "transport/webtransport.h"

namespace tolvane::transport {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class WebTransportLoopback : public ::testing::Test {
 protected:
  void SetUp() override { certificate_ = tls::generateCertificate({}); }

  void listen(std::chrono::seconds idleTimeout = 30s, const std::function<void(ServerConfig&)>& adjust = {}) {
    ServerConfig config;
    config.listen = {asio::ip::make_address("127.0.0.1"), 0};
    config.credentials = {certificate_.certificatePem, certificate_.privateKeyPem};
    config.idleTimeout = idleTimeout;
    config.connectionClock = clock_;
    if (adjust) adjust(config);
    auto listened = listenWebTransport(io_.get_executor(), config);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ServerEndpoint>>(listened))
        << std::get<std::error_code>(listened).message();
    server_ = std::get<std::shared_ptr<ServerEndpoint>>(listened);
  }

  // Accepts sessions; echoes their datagrams unless `echo` is false.
  void serveEcho(bool echo = true) {
    asio::co_spawn(
        io_,
        [this, echo]() -> asio::awaitable<void> {
          for (;;) {
            auto session = co_await server_->accept();
            if (!session) co_return;
            serverSessions_.push_back(session);
            if (!echo) continue;
            asio::co_spawn(
                io_,
                [session]() -> asio::awaitable<void> {
                  for (;;) {
                    auto next = co_await receiveDatagram(*session);
                    if (std::holds_alternative<SessionEnded>(next)) co_return;
                    session->sendDatagram(std::get<Bytes>(next));
                  }
                },
                asio::detached);
          }
        },
        asio::detached);
  }

  ClientConfig pinnedConfig() const {
    ClientConfig config;
    config.verification = CertificateVerification::HashPinned;
    config.pinnedDigests = {certificate_.sha256};
    config.handshakeTimeout = 5s;
    config.connectionClock = clock_;
    return config;
  }

  // From here on, connections opened by listen() and pinnedConfig() read a
  // clock the test moves, and run() moves it from deadline to deadline
  // whenever nothing else is ready, so seconds of protocol time take
  // microseconds.
  void useSimulatedTime() { clock_ = std::make_shared<quic::testing::SimulatedClock>(); }

  // Moves the simulated clock from deadline to deadline until `done` holds;
  // false if no deadline is left within `limit`.
  bool runSimulatedUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    return quic::testing::runSimulatedUntil(io_, *clock_, done, limit);
  }

  std::string url(std::string_view path = "/link") const {
    return "https://127.0.0.1:" + std::to_string(server_->localEndpoint().port()) + std::string(path);
  }

  // Runs an awaitable to completion, bounded in time (simulated time, once
  // the test uses it).
  template <class T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::seconds limit = 10s) {
    std::optional<T> result;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    if (clock_) {
      runSimulatedUntil([&] { return result.has_value(); }, limit);
      return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!result && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    return result;
  }

  // Runs until `done` holds, bounded in time.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    return done();
  }

  std::variant<std::shared_ptr<DatagramSession>, ConnectFailed> connect(const ClientConfig& config,
                                                                         const std::string& target) {
    auto created = makeQuicTransport()->createClientEndpoint(io_.get_executor(), config);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<ClientEndpoint>>(created));
    endpoint_ = std::get<std::shared_ptr<ClientEndpoint>>(created);
    auto result = run(endpoint_->connect(target));
    if (!result) return ConnectFailed{"connect did not complete"};
    return std::move(*result);
  }

  std::shared_ptr<DatagramSession> connectOk(const ClientConfig& config, const std::string& target) {
    auto result = connect(config, target);
    if (auto* failed = std::get_if<ConnectFailed>(&result)) {
      ADD_FAILURE() << "connect failed: " << failed->description;
      return nullptr;
    }
    return std::get<std::shared_ptr<DatagramSession>>(result);
  }

  // Sends one datagram and waits for the next received one.
  std::optional<std::variant<Bytes, SessionEnded>> roundTrip(DatagramSession& session, const Bytes& payload) {
    if (auto error = session.sendDatagram(payload)) {
      ADD_FAILURE() << describe(*error);
      return std::nullopt;
    }
    return run(receiveDatagram(session));
  }

  asio::io_context io_;
  tls::GeneratedCertificate certificate_;
  std::shared_ptr<ServerEndpoint> server_;
  std::vector<std::shared_ptr<ServerSession>> serverSessions_;
  std::shared_ptr<ClientEndpoint> endpoint_;
  std::shared_ptr<quic::testing::SimulatedClock> clock_;  // null: the steady clock
};

TEST_F(WebTransportLoopback, PinnedCertificateSessionEchoesDatagrams) {
  listen();
  serveEcho();
  auto session = connectOk(pinnedConfig(), url("/link?id=7"));
  ASSERT_TRUE(session);
  ASSERT_TRUE(runUntil([&] { return serverSessions_.size() == 1; }));
  EXPECT_EQ(serverSessions_[0]->path(), "/link?id=7");
  EXPECT_EQ(serverSessions_[0]->authority(), "127.0.0.1:" + std::to_string(server_->localEndpoint().port()));
  EXPECT_EQ(serverSessions_[0]->peer().port(), endpoint_->localEndpoint().port());

  for (std::size_t size : {1u, 64u, 900u, 951u}) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + size);
    auto echoed = roundTrip(*session, payload);
    ASSERT_TRUE(echoed) << "no echo of " << size << " bytes";
    ASSERT_TRUE(std::holds_alternative<Bytes>(*echoed));
    EXPECT_EQ(std::get<Bytes>(*echoed), payload);
  }
}

// What each end of a session agrees to is what the client asked for and
// the server knows, and only that, seen alike from both ends.
TEST_F(WebTransportLoopback, ExtensionsAreAgreedOnlyWhereTheClientAsksAndTheServerKnowsThem) {
  struct Case {
    std::vector<std::string> asked;
    std::vector<std::string> known;
    std::vector<std::string> agreed;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"order"}, {}, {}},
      {{}, {"order"}, {}},
      {{"order"}, {"order"}, {"order"}},
      {{"other", "order"}, {"order", "third"}, {"order"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.asked.size() << " asked, " << c.known.size() << " known");
    serverSessions_.clear();
    listen(30s, [&](ServerConfig& config) { config.extensions = c.known; });
    serveEcho(false);
    ClientConfig config = pinnedConfig();
    config.extensions = c.asked;
    auto session = connectOk(config, url());
    ASSERT_TRUE(session);
    ASSERT_TRUE(runUntil([&] { return serverSessions_.size() == 1; }));
    for (const std::string name : {"order", "other", "third"}) {
      const bool agreed = std::find(c.agreed.begin(), c.agreed.end(), name) != c.agreed.end();
      EXPECT_EQ(session->extensionAgreed(name), agreed) << name;
      EXPECT_EQ(serverSessions_[0]->extensionAgreed(name), agreed) << name;
    }
  }
}

// The receiving end of the order extension waits for repairs this long.
TEST_F(WebTransportLoopback, BothEndsTellTheirRepairDeadlineUnlessTheyRepairNothing) {
  for (const bool repair : {true, false}) {
    SCOPED_TRACE(repair ? "repair" : "no repair");
    serverSessions_.clear();
    listen(30s, [&](ServerConfig& config) { config.repair.enabled = repair; });
    serveEcho();
    ClientConfig config = pinnedConfig();
    config.repair.enabled = repair;
    auto session = connectOk(config, url());
    ASSERT_TRUE(session);
    ASSERT_TRUE(roundTrip(*session, Bytes{1, 2, 3}));
    ASSERT_EQ(serverSessions_.size(), 1u);
    for (DatagramSession* end : {session.get(), static_cast<DatagramSession*>(serverSessions_[0].get())}) {
      const auto deadline = end->repairDeadline();
      EXPECT_EQ(deadline.has_value(), repair);
      // Twice the smoothed round trip, at least 20 ms: on loopback, the floor.
      if (deadline) EXPECT_GE(*deadline, 20ms);
    }
  }
}

TEST_F(WebTransportLoopback, AbandonedAcceptLosesNoSession) {
  listen();
  asio::steady_timer soon(io_, 50ms);
  auto first = run([&]() -> asio::awaitable<int> {
    auto result = co_await (server_->accept() || soon.async_wait(asio::use_awaitable));
    co_return static_cast<int>(result.index());
  }());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1) << "no client yet, the timer wins";
  serveEcho();
  auto session = connectOk(pinnedConfig(), url());
  ASSERT_TRUE(session);
  ASSERT_TRUE(runUntil([&] { return serverSessions_.size() == 1; }));
  auto echoed = roundTrip(*session, Bytes{9});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(std::get<Bytes>(*echoed), Bytes{9});
}

TEST_F(WebTransportLoopback, ReleasingTheEndpointEndsAPendingAccept) {
  listen();
  std::optional<std::shared_ptr<ServerSession>> accepted;
  asio::co_spawn(
      io_, server_->accept(), [&](std::exception_ptr e, std::shared_ptr<ServerSession> session) {
        if (e) std::rethrow_exception(e);
        accepted = std::move(session);
      });
  io_.poll();
  EXPECT_FALSE(accepted);
  server_.reset();
  ASSERT_TRUE(runUntil([&] { return accepted.has_value(); }));
  EXPECT_EQ(*accepted, nullptr);
}

TEST_F(WebTransportLoopback, LargestPayloadPassesAndOneMoreIsRefused) {
  listen();
  serveEcho();
  auto session = connectOk(pinnedConfig(), url());
  ASSERT_TRUE(session);
  const std::size_t max = session->maxDatagramPayload();
  EXPECT_GT(max, 951u);
  // Each side discovers its own path's size: the echo needs the server's
  // way back to carry as much (it does once its discovery has got as far).
  ASSERT_TRUE(runUntil([&] { return serverSessions_.size() == 1 && serverSessions_[0]->maxDatagramPayload() >= max; }));
  auto echoed = roundTrip(*session, Bytes(max, 0x5a));
  ASSERT_TRUE(echoed);
  ASSERT_TRUE(std::holds_alternative<Bytes>(*echoed));
  EXPECT_EQ(std::get<Bytes>(*echoed).size(), max);
  auto refused = session->sendDatagram(Bytes(max + 1, 0x5a));
  ASSERT_TRUE(refused);
  EXPECT_STREQ(describe(*refused), "datagram payload too large");
}

TEST_F(WebTransportLoopback, ServerCloseReachesTheClient) {
  listen();
  serveEcho(false);
  auto session = connectOk(pinnedConfig(), url());
  ASSERT_TRUE(session);
  ASSERT_TRUE(runUntil([&] { return serverSessions_.size() == 1; }));
  serverSessions_[0]->close(4001, "relay restarting");
  auto next = run(receiveDatagram(*session));
  ASSERT_TRUE(next);
  ASSERT_TRUE(std::holds_alternative<SessionEnded>(*next));
  EXPECT_EQ(std::get<SessionEnded>(*next).description, "session closed by peer: code 4001, reason \"relay restarting\"");
  ASSERT_TRUE(session->sendDatagram(Bytes{1}));
  EXPECT_STREQ(describe(*session->sendDatagram(Bytes{1})), "not connected");
}

TEST_F(WebTransportLoopback, ReleasingTheClientSessionEndsTheServerSession) {
  listen();
  serveEcho(false);
  auto session = connectOk(pinnedConfig(), url());
  ASSERT_TRUE(session);
  ASSERT_TRUE(runUntil([&] { return serverSessions_.size() == 1; }));
  session.reset();
  ASSERT_TRUE(runUntil([&] { return serverSessions_[0]->ended().has_value(); }));
}

TEST_F(WebTransportLoopback, IdleSessionTimesOut) {
  useSimulatedTime();
  listen(std::chrono::seconds(1));
  serveEcho(false);
  ClientConfig config = pinnedConfig();
  config.idleTimeout = std::chrono::seconds(1);
  auto session = connectOk(config, url());
  ASSERT_TRUE(session);
  auto next = run(receiveDatagram(*session), 15s);
  ASSERT_TRUE(next);
  ASSERT_TRUE(std::holds_alternative<SessionEnded>(*next));
  EXPECT_EQ(std::get<SessionEnded>(*next).description, "idle timeout");
}

TEST_F(WebTransportLoopback, KeepAliveOutlivesTheIdleTimeout) {
  useSimulatedTime();
  listen(std::chrono::seconds(2));
  serveEcho();
  ClientConfig config = pinnedConfig();
  config.idleTimeout = std::chrono::seconds(2);
  config.keepAliveInterval = std::chrono::seconds(1);
  auto session = connectOk(config, url());
  ASSERT_TRUE(session);
  // Five seconds of quiet, more than twice the idle time-out on both sides;
  // the keep-alive's own deadlines carry the clock through them.
  const auto start = clock_->now();
  ASSERT_TRUE(runSimulatedUntil([&] { return session->ended() || clock_->now() - start >= 5s; }, 10s));
  EXPECT_GE(clock_->now() - start, 5s);
  EXPECT_FALSE(session->ended()) << session->ended()->description;
  auto echoed = roundTrip(*session, Bytes{1, 2, 3});
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(std::holds_alternative<Bytes>(*echoed));
}

TEST_F(WebTransportLoopback, WrongPinIsRejected) {
  listen();
  serveEcho();
  ClientConfig config = pinnedConfig();
  config.pinnedDigests[0][0] ^= 0xff;
  auto result = connect(config, url());
  ASSERT_TRUE(std::holds_alternative<ConnectFailed>(result));
  EXPECT_NE(std::get<ConnectFailed>(result).description.find("certificate rejected"), std::string::npos)
      << std::get<ConnectFailed>(result).description;
}

TEST_F(WebTransportLoopback, SelfSignedCertificateFailsRootVerification) {
  listen();
  serveEcho();
  ClientConfig config;
  config.handshakeTimeout = 5s;
  auto result = connect(config, url());
  ASSERT_TRUE(std::holds_alternative<ConnectFailed>(result));
  EXPECT_NE(std::get<ConnectFailed>(result).description.find("certificate rejected"), std::string::npos)
      << std::get<ConnectFailed>(result).description;
}

TEST_F(WebTransportLoopback, NothingListeningTimesOutTheHandshake) {
  useSimulatedTime();
  // A bound socket that never answers.
  asio::ip::udp::socket silent(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ClientConfig config = pinnedConfig();
  config.handshakeTimeout = 1s;
  const auto start = clock_->now();
  auto result = connect(config, "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  ASSERT_TRUE(std::holds_alternative<ConnectFailed>(result));
  EXPECT_EQ(std::get<ConnectFailed>(result).description, "handshake timed out");
  EXPECT_EQ(clock_->now() - start, 1s);
}

TEST_F(WebTransportLoopback, HandshakeRateLimitRefillsInTheConnectionsTime) {
  // The server's one clock also paces the per-address handshake limit, so
  // simulated time refills it as it runs the connections' time-outs.
  useSimulatedTime();
  listen(30s, [](ServerConfig& config) { config.handshakesPerAddressPerSecond = 1; });
  serveEcho();
  ASSERT_TRUE(connectOk(pinnedConfig(), url()));
  // Refused at once, so no simulated time passes meanwhile.
  EXPECT_TRUE(std::holds_alternative<ConnectFailed>(connect(pinnedConfig(), url())))
      << "a second handshake within the second";
  clock_->advance(2s);
  EXPECT_TRUE(connectOk(pinnedConfig(), url())) << "refilled after two simulated seconds";
}

struct UrlCase {
  const char* name;
  const char* url;
  const char* description;  // the start of it
};

class WebTransportUrlErrors : public WebTransportLoopback, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(WebTransportUrlErrors, FailTheConnect) {
  auto result = connect(pinnedConfig(), GetParam().url);
  ASSERT_TRUE(std::holds_alternative<ConnectFailed>(result));
  EXPECT_EQ(std::get<ConnectFailed>(result).description.rfind(GetParam().description, 0), 0u)
      << std::get<ConnectFailed>(result).description;
}

INSTANTIATE_TEST_SUITE_P(Table, WebTransportUrlErrors,
                         ::testing::Values(UrlCase{"HttpScheme", "http://127.0.0.1:4433/", "unsupported URL scheme 'http'"},
                                           UrlCase{"NoHost", "https:///link", "URL has no host"},
                                           UrlCase{"Unresolvable", "https://no-such-host.invalid/", "name resolution failed: "}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::transport
