/*
 * Drives real client and server endpoints over loopback and checks address families, the bound on
 * connections, what releasing a handle or endpoint does, garbage input and how new connections
 * spread over server threads. Most tests start the echoing server, dial it with connect() and then
 * pump io_ through runUntil() or connected(). Both ends share that one loop, so packets are
 * handled only while a test runs it. Outcomes are read from the recorders, which stay readable
 * after their connection or endpoint has been released. Where a report must come from inside a
 * release, the test checks it before running the loop again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "transport/quic_fixture.h"

namespace tolvane::transport::quic::testing {
namespace {

using namespace std::chrono_literals;
namespace ip = asio::ip;

// One pairing of listening, binding and dialled address. The dialled one is separate because a
// wildcard such as :: is an address to bind, not one to reach: the dual-stack server listens on ::
// and is dialled at 127.0.0.1.
struct FamilyCase {
  const char* name;
  const char* serverAddress;
  const char* clientAddress;
  bool clientV6Only;
  const char* target;  // the address the client dials
};

class AddressFamilyTest : public QuicLoopbackTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(AddressFamilyTest, HandshakesAndEchoes) {
  const FamilyCase& c = GetParam();
  const auto certificate = makeCertificate();
  startServer(certificate, fastSettings(), 16, {ip::make_address(c.serverAddress), 0});
  // The server binds port 0, so its port is known only once startServer() has returned; the
  // address comes from the case, not from localEndpoint().
  const ip::udp::endpoint target(ip::make_address(c.target), server_->localEndpoint().port());
  auto client = connect(pinned(certificate), fastSettings(), {ip::make_address(c.clientAddress), 0}, c.clientV6Only,
                        target);
  ASSERT_TRUE(connected(client)) << (client.recorder->closed ? client.recorder->closed->description : "timeout");
  EXPECT_EQ(client.connection->remoteEndpoint(), target);
  client.connection->sendDatagram(patternBytes(64, 9));
  ASSERT_TRUE(runUntil([&] { return !client.recorder->datagrams.empty(); }));
  EXPECT_EQ(client.recorder->datagrams.front(), patternBytes(64, 9));
}

// The name becomes part of the test's name, so it must be unique here and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressFamilyTest,
    ::testing::Values(FamilyCase{"Ipv4ServerDualStackClient", "127.0.0.1", "::", false, "127.0.0.1"},
                      FamilyCase{"Ipv6ServerDualStackClient", "::1", "::", false, "::1"},
                      FamilyCase{"Ipv6ServerV6OnlyClient", "::1", "::", true, "::1"},
                      FamilyCase{"DualStackServerIpv4Client", "::", "0.0.0.0", false, "127.0.0.1"},
                      FamilyCase{"Ipv4ServerIpv4Client", "127.0.0.1", "127.0.0.1", false, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

class QuicEndpointTest : public QuicLoopbackTest {
 protected:
  void SetUp() override { certificate_ = makeCertificate(); }
  tls::GeneratedCertificate certificate_;
};

TEST_F(QuicEndpointTest, OpenReportsTheOsError) {
  auto first = QuicClientEndpoint::open(io_.get_executor(), {ip::make_address("127.0.0.1"), 0}, false);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<QuicClientEndpoint>>(first));
  // Port 0 has been replaced by the real port here. The variant first keeps the endpoint, and so
  // the port, alive while the second open() tries to bind the same address.
  const auto taken = std::get<std::shared_ptr<QuicClientEndpoint>>(first)->localEndpoint();
  auto second = QuicClientEndpoint::open(io_.get_executor(), taken, false);
  ASSERT_TRUE(std::holds_alternative<std::error_code>(second));
  EXPECT_EQ(std::get<std::error_code>(second).value(), EADDRINUSE);
}

// The impossible target is not refused by connect() itself: the caller gets a connection as usual,
// and the failure arrives through onClosed once the loop runs.
TEST_F(QuicEndpointTest, Ipv4TargetOnV6OnlySocketFails) {
  startServer(certificate_);
  auto client = connect(pinned(certificate_), fastSettings(), {ip::address_v6::any(), 0}, true);
  ASSERT_TRUE(runUntil([&] { return client.recorder->closed.has_value(); }));
  EXPECT_FALSE(client.recorder->handshakeCompleted);
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::NetworkError);
  EXPECT_EQ(client.recorder->closed->description,
            "connection setup failed: cannot reach 127.0.0.1 from a socket bound to :: (IPv6 only)");
}

TEST_F(QuicEndpointTest, RefusesConnectionsBeyondTheBound) {
  startServer(certificate_, fastSettings(), 2);
  auto first = connect(pinned(certificate_));
  auto second = connect(pinned(certificate_));
  ASSERT_TRUE(connected(first));
  ASSERT_TRUE(connected(second));
  auto third = connect(pinned(certificate_));
  ASSERT_TRUE(runUntil([&] { return third.recorder->closed.has_value(); }));
  EXPECT_EQ(third.recorder->closed->kind, CloseInfo::Kind::PeerClosed);
  // Transport error 0x2 is QUIC's CONNECTION_REFUSED, so the client learns of the full server from
  // a close instead of waiting for its handshake to time out.
  EXPECT_EQ(third.recorder->closed->errorCode, 0x2u);
  EXPECT_EQ(third.recorder->closed->description,
            "connection closed by peer: transport error 0x2, reason \"server busy\"");
  EXPECT_EQ(server_->connectionCount(), 2u);

  // A closed connection frees its place once it has drained.
  first.connection.reset();
  // Wait for the count to fall from 2 to 1 before dialling again, or the fourth client would meet
  // a full server too. The place is freed although serverConnections_ still holds a handle to the
  // closed connection.
  ASSERT_TRUE(runUntil([&] { return server_->connectionCount() == 1; }));
  auto fourth = connect(pinned(certificate_));
  EXPECT_TRUE(connected(fourth));
  EXPECT_TRUE(second.connection->isEstablished());
}

TEST_F(QuicEndpointTest, ReleasingTheServerClosesItsConnections) {
  startServer(certificate_);
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  // The client completes its handshake before the server has seen its last message, so the server
  // side needs a wait of its own.
  ASSERT_TRUE(runUntil([&] { return !serverConnections_.empty() && serverConnections_[0]->isEstablished(); }));
  // Drop the fixture's handles first, so that they do not keep the connections alive past the
  // endpoint. The recorders stay behind to be read.
  serverConnections_.clear();
  server_.reset();
  ASSERT_EQ(serverRecorders_.size(), 1u);
  // The loop has not run since the reset, so the server's handler must have been told from inside
  // the release. The client hears of it by packet and needs the loop again.
  ASSERT_TRUE(serverRecorders_[0]->closed.has_value());
  EXPECT_EQ(serverRecorders_[0]->closed->description, "server endpoint closed");
  ASSERT_TRUE(runUntil([&] { return client.recorder->closed.has_value(); }));
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::PeerClosed);
  EXPECT_EQ(client.recorder->closed->errorCode, 0x100u);
}

TEST_F(QuicEndpointTest, ConnectionOutlivesItsEndpoint) {
  startServer(certificate_);
  auto client = connect(pinned(certificate_));
  // Released before the loop has run the handshake: the connection itself must keep alive what it
  // needs to send and receive. The echoed datagram then shows both directions working.
  client.endpoint.reset();
  ASSERT_TRUE(connected(client));
  client.connection->sendDatagram(patternBytes(30, 1));
  ASSERT_TRUE(runUntil([&] { return !client.recorder->datagrams.empty(); }));
}

TEST_F(QuicEndpointTest, SecondConnectOnOneEndpointFails) {
  startServer(certificate_);
  auto client = connect(pinned(certificate_));
  ASSERT_TRUE(connected(client));
  auto other = std::make_shared<Recorder>();
  // The result is kept in a variable so that the failure is reported by the loop and not by a
  // release, which the next test covers.
  auto second = client.endpoint->connect(server_->localEndpoint(), pinned(certificate_), fastSettings(), other);
  ASSERT_TRUE(second);
  EXPECT_FALSE(other->closed.has_value());  // reported later, not from inside connect()
  ASSERT_TRUE(runUntil([&] { return other->closed.has_value(); }));
  EXPECT_TRUE(client.connection->isEstablished());
}

TEST_F(QuicEndpointTest, FailedConnectReleasedAtOnceStillReportsOnce) {
  startServer(certificate_);
  auto client = connect(pinned(certificate_), fastSettings(), {ip::address_v6::any(), 0}, true);
  client.connection.reset();
  // The loop has not run since connect(), so this report can only come from the release itself.
  ASSERT_EQ(client.recorder->closedCount, 1);
  EXPECT_EQ(client.recorder->closed->kind, CloseInfo::Kind::NetworkError);
  // Gives a report still queued from connect() the chance to run; it must not call the handler a
  // second time.
  runFor(20ms);
  EXPECT_EQ(client.recorder->closedCount, 1);
}

// Many clients at once: each packet reaches its own connection.
TEST_F(QuicEndpointTest, ServesManyClientsConcurrently) {
  constexpr int kClients = 24;
  // The bound equals the number of clients: the last one takes the last place, and one place fewer
  // would have it refused.
  startServer(certificate_, fastSettings(), kClients);
  std::vector<TestClient> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connect(pinned(certificate_)));
  ASSERT_TRUE(runUntil([&] {
    return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c.recorder->handshakeCompleted; });
  }));
  EXPECT_EQ(server_->connectionCount(), static_cast<std::size_t>(kClients));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kClients; ++i) {
    // QUIC numbers streams per connection, and the first bidirectional stream a client opens is 0,
    // so the ids do not tell the clients apart. The payload does: its seed is i, and bytes
    // delivered to the wrong connection fail the comparison below.
    auto id = clients[i].connection->openBidiStream();
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
    clients[i].connection->writeStream(*id, patternBytes(20000, static_cast<std::uint8_t>(i)), true);
    clients[i].connection->sendDatagram(patternBytes(500, static_cast<std::uint8_t>(i)));
  }
  // Streams and datagrams arrive independently, so wait for both. A fin is recorded after the
  // bytes that came with it, so the stream is complete by then.
  ASSERT_TRUE(runUntil([&] {
    for (int i = 0; i < kClients; ++i)
      if (!clients[i].recorder->fins.count(ids[i]) || clients[i].recorder->datagrams.empty()) return false;
    return true;
  }));
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(clients[i].recorder->streams[ids[i]], patternBytes(20000, static_cast<std::uint8_t>(i))) << i;
    EXPECT_EQ(clients[i].recorder->datagrams.front(), patternBytes(500, static_cast<std::uint8_t>(i))) << i;
  }
  clients.clear();
  EXPECT_TRUE(runUntil([&] { return server_->connectionCount() == 0; }));
}

// Random bytes, truncated and corrupted packets: nothing breaks, nothing stays.
TEST_F(QuicEndpointTest, SurvivesGarbage) {
  startServer(certificate_, fastSettings(), 8);
  ip::udp::socket raw(io_, {ip::make_address("127.0.0.1"), 0});
  // A fixed seed makes a failing run repeatable.
  std::mt19937 random(42);
  for (int i = 0; i < 500; ++i) {
    // Sizes run from 1 to 1400 bytes; no packet is empty, so packet[0] exists.
    Bytes packet(1 + random() % 1400);
    for (auto& b : packet) b = static_cast<std::uint8_t>(random());
    // Sets the long header and fixed bits and clears the two type bits, which in version 1 means
    // an Initial: 0x7b becomes 0xcb.
    if (i % 3 == 0) packet[0] = 0xc0 | (packet[0] & 0x0f);  // long header
    // Multiples of 6 are multiples of 3 as well, so these packets already have the long header.
    // The size check keeps the writes up to packet[4] inside the packet.
    if (i % 6 == 0 && packet.size() > 5) packet[1] = packet[2] = packet[3] = 0, packet[4] = 1;  // version 1
    raw.send_to(asio::buffer(packet), server_->localEndpoint());
    // Nothing reads the server's socket while this loop sends, so let it catch up every 50 packets
    // before its receive buffer overflows.
    if (i % 50 == 0) runFor(5ms);
  }
  runFor(100ms);
  EXPECT_LE(server_->connectionCount(), 8u);
  auto client = connect(pinned(certificate_));
  // A real client still gets in, unless all 8 places are taken, when a refusal is accepted.
  // connected() stands first because it runs the loop; the count is read afterwards.
  EXPECT_TRUE(connected(client) || server_->connectionCount() == 8u);
}

// A server on several threads: new connections fill thread 0 up to the
// bound, then thread 1, and so on, whatever thread the kernel gave their
// first packet; each works where it landed.
struct PackingCase {
  const char* name;
  std::size_t connectionsPerThread;
  std::vector<std::size_t> acceptedOn;  // thread of the 1st, 2nd, ... connection
  bool together = false;                // all Initials in flight at once: only the share per thread is fixed
};

class ServerThreadPackingTest : public QuicLoopbackTest, public ::testing::WithParamInterface<PackingCase> {};

TEST_P(ServerThreadPackingTest, NewConnectionsFillTheThreadsInOrder) {
  constexpr std::size_t kThreads = 3;
  const auto& c = GetParam();
  const auto certificate = makeCertificate();
  ServerTlsOptions tls;
  tls.credentials.certificateChainPem = certificate.certificatePem;
  tls.credentials.privateKeyPem = certificate.privateKeyPem;
  std::vector<std::size_t> acceptedOn;
  std::vector<std::shared_ptr<Recorder>> recorders;
  std::vector<ServerThread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.push_back(ServerThread{io_.get_executor(),
                                   [&, i](std::shared_ptr<QuicConnection> connection) {
                                     acceptedOn.push_back(i);
                                     auto recorder = std::make_shared<Recorder>(true);  // echoes
                                     recorder->connection = connection;
                                     recorders.push_back(recorder);
                                     return recorder;
                                   },
                                   nullptr});
  }
  ServerProtection protection;
  protection.connectionsPerThread = c.connectionsPerThread;
  auto opened = QuicServerEndpoint::openGroup(std::move(threads), {ip::make_address("127.0.0.1"), 0}, tls,
                                              fastSettings(), 16, protection);
  ASSERT_TRUE(std::holds_alternative<ServerEndpointGroup>(opened));
  const auto group = std::get<ServerEndpointGroup>(std::move(opened));
  // Clients all dial this one address, so the thread a connection lands on is the server's choice.
  const auto target = group.endpoints.front()->localEndpoint();
  std::vector<TestClient> clients;
  for (std::size_t k = 0; k < c.acceptedOn.size(); ++k) {
    clients.push_back(connect(pinned(certificate), fastSettings(), {ip::address_v6::any(), 0}, false, target));
    // Waiting for each client makes the order of acceptance the order of dialling. With 2 per
    // thread, the third client finds thread 0 full and lands on thread 1.
    if (!c.together) ASSERT_TRUE(connected(clients.back())) << "client " << k;
  }
  for (std::size_t k = 0; k < clients.size(); ++k) ASSERT_TRUE(connected(clients[k])) << "client " << k;
  // Initials in flight together may be accepted in any order, so compare just the shares: 1, 0, 0,
  // 2, 1, 2 sorts to 0, 0, 1, 1, 2, 2.
  if (c.together) std::sort(acceptedOn.begin(), acceptedOn.end());
  EXPECT_EQ(acceptedOn, c.acceptedOn);
  for (std::size_t k = 0; k < clients.size(); ++k) {
    // Placement is settled by now; the echo shows that packets after the handshake also find the
    // thread that holds their connection.
    clients[k].connection->sendDatagram(patternBytes(64, static_cast<std::uint8_t>(k)));
    ASSERT_TRUE(runUntil([&] { return !clients[k].recorder->datagrams.empty(); })) << "client " << k;
    EXPECT_EQ(clients[k].recorder->datagrams.front(), patternBytes(64, static_cast<std::uint8_t>(k)));
  }
}

// The first case stays far below its bound. The others fill the three threads exactly, such as 3 x
// 2 = 6 clients, so a single misplaced connection shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerThreadPackingTest,
    ::testing::Values(PackingCase{"AllOnTheFirstWhileFew", 32, {0, 0, 0, 0, 0}},
                      PackingCase{"TwoEachInOrder", 2, {0, 0, 1, 1, 2, 2}},
                      PackingCase{"OneEachInOrder", 1, {0, 1, 2}},
                      PackingCase{"TwoEachWhenAllComeAtOnce", 2, {0, 0, 1, 1, 2, 2}, true},
                      PackingCase{"ThreeEachWhenAllComeAtOnce", 3, {0, 0, 0, 1, 1, 1, 2, 2, 2}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::transport::quic::testing
