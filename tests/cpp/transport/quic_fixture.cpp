#include "transport/quic_fixture.h"

#include <sys/socket.h>

namespace tolvane::transport::quic::testing {

void Recorder::onHandshakeCompleted() {
  // Set before the hook runs, so the hook sees the handshake as completed; onEarlyStreamsAllowed()
  // reads the same flag to record which came first.
  handshakeCompleted = true;
  if (afterHandshake) afterHandshake();
}

void Recorder::onEarlyStreamsAllowed() {
  earlyStreamsAllowed = true;
  earlyBeforeHandshake = !handshakeCompleted;
  if (afterEarlyStreamsAllowed) afterEarlyStreamsAllowed();
}

void Recorder::onStreamData(std::int64_t id, ByteView data, bool fin) {
  auto& bytes = streams[id];
  bytes.insert(bytes.end(), data.begin(), data.end());
  if (fin) fins.insert(id);
  // Bit 1 of a QUIC stream id marks a unidirectional stream: 0, 1 and 4 can be answered, 2 and 3
  // cannot, so those are recorded without an echo.
  const bool bidi = (id & 0x2) == 0;
  if (echo_ && bidi)
    if (auto c = connection.lock()) c->writeStream(id, data, fin);
}

void Recorder::onDatagram(ByteView payload) {
  datagrams.emplace_back(payload.begin(), payload.end());
  if (echo_)
    if (auto c = connection.lock()) c->sendDatagram(payload);
  if (afterDatagram) afterDatagram(payload);
}

void Recorder::onDatagramsWritable() {
  ++datagramsWritable;
  if (auto c = connection.lock()) roomWhenWritable = c->datagramQueueHasRoom();
}

void Recorder::onClosed(const CloseInfo& info) {
  // Counted apart from closed, which would hide a second report by overwriting the first.
  ++closedCount;
  closed = info;
}

LossyProxy::LossyProxy(asio::io_context& io, asio::ip::udp::endpoint server, int period, int spare)
    : front_(io, {asio::ip::make_address("127.0.0.1"), 0}),
      back_(io, {asio::ip::make_address("127.0.0.1"), 0}),
      server_(server),
      period_(period),
      spare_(spare) {
  receiveFront();
  receiveBack();
}

bool LossyProxy::drop(int& counter, std::minstd_rand& random) {
  ++counter;
  // With spare 2 and period 4, datagrams 1 and 2 pass without drawing a random number; from the
  // third on each is lost with a chance of 1 in 4. The period must not be 0.
  const bool lost = counter > spare_ && random() % static_cast<unsigned>(period_) == 0;
  if (lost) ++dropped_;
  return lost;
}

bool LossyProxy::tooLarge(std::size_t size, int& counter) const {
  if (size <= maxSize_) return false;
  ++counter;
  return true;
}

bool LossyProxy::chosen(std::size_t size) {
  // A datagram of exactly the chosen size passes and uses up nothing: with size 900 and count 2,
  // sizes 1000, 900, 1000, 1000 are lost, passed, lost, passed.
  if (chosenLeft_ == 0 || size <= chosenSize_) return false;
  --chosenLeft_;
  ++droppedChosen_;
  return true;
}

void LossyProxy::receiveFront() {
  front_.async_receive_from(asio::buffer(frontBuffer_), from_, [this](std::error_code ec, std::size_t n) {
    if (ec) return;
    client_ = from_;
    if (holdChosen_ && chosenLeft_ > 0 && n > chosenSize_) {
      holdChosen_ = --chosenLeft_ > 0;
      heldToServer_.emplace_back(frontBuffer_.begin(), frontBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
    } else if (!chosen(n) && !tooLarge(n, largeToServer_) && !drop(toServer_, randomToServer_) && !darkToServer_) {
      forwardToServer(n);
    }
    receiveFront();
  });
}

void LossyProxy::forwardToServer(std::size_t n) {
  std::error_code ec;
  if (!queueClock_) {
    back_.send_to(asio::buffer(frontBuffer_.data(), n), server_, 0, ec);
    return;
  }
  if (queuedToServer_.size() >= queueCapacity_) {
    ++overflowedToServer_;
    return;
  }
  queuedToServer_.emplace_back(frontBuffer_.begin(), frontBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
  mostQueuedToServer_ = std::max(mostQueuedToServer_, queuedToServer_.size());
  if (queuedToServer_.size() == 1) queueAlarm_->set(queueClock_->now() + readEvery_, [this] { readQueuedToServer(); });
}

void LossyProxy::boundQueueToServer(std::shared_ptr<QuicClock> clock, std::size_t capacity,
                                    std::chrono::nanoseconds readEvery) {
  queueAlarm_ = clock->makeAlarm(front_.get_executor());
  queueClock_ = std::move(clock);
  // The modelled queue is to be the only bound: the proxy's own sockets
  // take a whole burst (as root the kernel's cap does not apply).
  const int kRoomy = 8 << 20;
  for (auto* socket : {&front_, &back_}) {
    const int fd = static_cast<int>(socket->native_handle());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kRoomy, sizeof kRoomy) != 0) {
      std::error_code ec;
      socket->set_option(asio::socket_base::receive_buffer_size(kRoomy), ec);
    }
  }
  queueCapacity_ = capacity;
  readEvery_ = readEvery;
}

void LossyProxy::readQueuedToServer() {
  std::error_code ec;
  for (const Bytes& datagram : queuedToServer_) back_.send_to(asio::buffer(datagram), server_, 0, ec);
  queuedToServer_.clear();
}

void LossyProxy::releaseHeldToServer() {
  std::error_code ec;
  for (const Bytes& datagram : heldToServer_) back_.send_to(asio::buffer(datagram), server_, 0, ec);
  heldToServer_.clear();
}

void LossyProxy::receiveBack() {
  back_.async_receive(asio::buffer(backBuffer_), [this](std::error_code ec, std::size_t n) {
    if (ec) return;
    if (client_ && !tooLarge(n, largeToClient_) && !drop(toClient_, randomToClient_) && !darkToClient_) {
      if (delayClock_) {
        delayedToClient_.emplace_back(delayClock_->now() + delay_, Bytes(backBuffer_.begin(), backBuffer_.begin() + static_cast<std::ptrdiff_t>(n)));
        if (delayedToClient_.size() == 1)
          delayAlarm_->set(delayedToClient_.front().first, [this] { releaseDelayedToClient(); });
      } else {
        front_.send_to(asio::buffer(backBuffer_.data(), n), *client_, 0, ec);
      }
    }
    receiveBack();
  });
}

void LossyProxy::delayToClient(std::shared_ptr<QuicClock> clock, std::chrono::nanoseconds delay) {
  delayAlarm_ = clock->makeAlarm(front_.get_executor());
  delayClock_ = std::move(clock);
  delay_ = delay;
}

void LossyProxy::releaseDelayedToClient() {
  std::error_code ec;
  while (!delayedToClient_.empty() && delayedToClient_.front().first <= delayClock_->now()) {
    front_.send_to(asio::buffer(delayedToClient_.front().second), *client_, 0, ec);
    delayedToClient_.pop_front();
  }
  if (!delayedToClient_.empty())
    delayAlarm_->set(delayedToClient_.front().first, [this] { releaseDelayedToClient(); });
}

TransportSettings fastSettings() {
  TransportSettings settings;
  settings.idleTimeout = std::chrono::seconds(10);
  settings.handshakeTimeout = std::chrono::seconds(5);
  return settings;
}

tls::GeneratedCertificate makeCertificate(const tls::CertificateRequest& request) {
  return tls::generateCertificate(request);
}

Bytes patternBytes(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // Unsigned arithmetic wraps, so the bytes are the same on every platform. Seed 0 starts at x =
  // 1, the first step gives 1015568748, and its top byte is 60. The top byte is used because the
  // low bits of such a generator repeat quickly.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

void QuicLoopbackTest::startServer(const tls::GeneratedCertificate& certificate, TransportSettings settings,
                                   std::size_t maxConnections, asio::ip::udp::endpoint listen) {
  ServerTlsOptions tls;
  tls.credentials.certificateChainPem = certificate.certificatePem;
  tls.credentials.privateKeyPem = certificate.privateKeyPem;
  auto opened = QuicServerEndpoint::open(
      io_.get_executor(), listen, tls, settings, maxConnections, [this](std::shared_ptr<QuicConnection> connection) {
        auto recorder = std::make_shared<Recorder>(true);
        recorder->connection = connection;
        // Runs before the recorder is handed to the endpoint, so the hooks a test sets are in
        // place for the first event.
        if (configureServerRecorder_) configureServerRecorder_(*recorder);
        serverRecorders_.push_back(recorder);
        serverConnections_.push_back(connection);
        return recorder;
      });
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<QuicServerEndpoint>>(opened));
  server_ = std::get<std::shared_ptr<QuicServerEndpoint>>(opened);
}

ClientTlsOptions QuicLoopbackTest::pinned(const tls::GeneratedCertificate& certificate, std::string serverName) {
  ClientTlsOptions tls;
  tls.serverName = std::move(serverName);
  tls.verification = CertificateVerification::HashPinned;
  tls.pinnedDigests = {certificate.sha256};
  return tls;
}

TestClient QuicLoopbackTest::connect(ClientTlsOptions tls, TransportSettings settings, asio::ip::udp::endpoint local,
                                     bool ipv6Only, std::optional<asio::ip::udp::endpoint> remote) {
  TestClient client;
  auto opened = QuicClientEndpoint::open(io_.get_executor(), local, ipv6Only);
  // EXPECT, because ASSERT cannot be used in a function that returns a value; on failure the
  // client comes back with null members.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<QuicClientEndpoint>>(opened));
  if (!std::holds_alternative<std::shared_ptr<QuicClientEndpoint>>(opened)) return client;
  client.endpoint = std::get<std::shared_ptr<QuicClientEndpoint>>(opened);
  client.recorder = std::make_shared<Recorder>();
  const auto target = remote ? *remote : server_->localEndpoint();
  client.connection = client.endpoint->connect(target, tls, settings, client.recorder);
  // Set after connect() returns, so a callback from inside connect() would find no connection
  // here.
  client.recorder->connection = client.connection;
  return client;
}

bool QuicLoopbackTest::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // An io_context that ran out of work stays stopped, and would return at once, until it is
    // restarted.
    io_.restart();
    // Runs at most one handler, so done() is tested between handlers; the 20 ms cap lets the limit
    // be noticed when nothing happens.
    io_.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

void QuicLoopbackTest::runFor(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tolvane::transport::quic::testing
