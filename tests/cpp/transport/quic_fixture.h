#pragma once
// Real QUIC over loopback: a server endpoint with an echo handler and
// client endpoints with recording handlers, all on one io_context.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <array>
#include <set>
#include <vector>

#include "transport/quic/quic_endpoint.h"
#include "transport/tls/certificate.h"

namespace tolvane::transport::quic::testing {

// Records every event; as `echo` it sends stream data and datagrams back.
class Recorder : public QuicConnectionHandler {
 public:
  explicit Recorder(bool echo = false) : echo_(echo) {}

  void onHandshakeCompleted() override;
  void onEarlyStreamsAllowed() override;
  void onStreamData(std::int64_t id, ByteView data, bool fin) override;
  void onStreamReset(std::int64_t id, std::uint64_t code) override { resets[id] = code; }
  void onStopSending(std::int64_t id, std::uint64_t code) override {
    stops[id] = code;
    ++stopSendingCalls;
  }
  void onDatagram(ByteView payload) override;
  void onDatagramsWritable() override;
  void onClosed(const CloseInfo& info) override;

  std::weak_ptr<QuicConnection> connection;
  bool handshakeCompleted = false;
  bool earlyStreamsAllowed = false;  // and when: before the handshake completed?
  bool earlyBeforeHandshake = false;
  int closedCount = 0;
  std::optional<CloseInfo> closed;
  std::map<std::int64_t, Bytes> streams;
  std::set<std::int64_t> fins;
  std::map<std::int64_t, std::uint64_t> resets;
  std::map<std::int64_t, std::uint64_t> stops;
  int stopSendingCalls = 0;
  std::vector<Bytes> datagrams;
  int datagramsWritable = 0;
  // Whether the connection had room when onDatagramsWritable came.
  bool roomWhenWritable = false;
  // Runs inside the callbacks, to test re-entrancy.
  std::function<void()> afterHandshake;
  std::function<void()> afterEarlyStreamsAllowed;
  std::function<void(ByteView)> afterDatagram;

 private:
  bool echo_;
};

struct TestClient {
  std::shared_ptr<QuicClientEndpoint> endpoint;
  std::shared_ptr<QuicConnection> connection;
  std::shared_ptr<Recorder> recorder;
};

// Forwards datagrams between one client and a server, dropping some: after
// the first `spare` datagrams in a direction, one in `period` on average,
// picked by a generator with a fixed seed. Not every `period`-th: a strict
// period locks onto QUIC's own regular recovery rounds (four packets each
// at period 4) and then loses the same ACK in every round for good, which
// no real path does.
class LossyProxy {
 public:
  LossyProxy(asio::io_context& io, asio::ip::udp::endpoint server, int period, int spare);
  asio::ip::udp::endpoint endpoint() const { return front_.local_endpoint(); }
  int dropped() const { return dropped_; }
  int seenToServer() const { return toServer_; }  // datagrams from the client, lost ones included
  int seenToClient() const { return toClient_; }  // datagrams from the server, lost ones included
  // From now on every datagram in that direction is lost.
  void darkenToServer() { darkToServer_ = true; }
  void darkenToClient() { darkToClient_ = true; }
  void lightenToClient() { darkToClient_ = false; }
  // From now on datagrams of more than `size` bytes are lost both ways, as
  // on a path with a smaller MTU; droppedLarger() counts them per direction.
  void dropLargerThan(std::size_t size) { maxSize_ = size; }
  int droppedLargerToServer() const { return largeToServer_; }
  int droppedLargerToClient() const { return largeToClient_; }
  // The next `count` datagrams towards the server of more than `size`
  // bytes are lost; the others pass (a loss the test chooses).
  void dropNextToServerLargerThan(std::size_t size, int count = 1) {
    chosenSize_ = size;
    chosenLeft_ = count;
  }
  int droppedChosen() const { return droppedChosen_; }
  // As dropNextToServerLargerThan(), but the datagram is only held back
  // until releaseHeldToServer() (a packet overtaken by later ones).
  void holdNextToServerLargerThan(std::size_t size) {
    dropNextToServerLargerThan(size, 1);
    holdChosen_ = true;
  }
  void releaseHeldToServer();
  // From now on datagrams towards the client arrive `delay` later on
  // `clock`, in order, as over a long path.
  void delayToClient(std::shared_ptr<QuicClock> clock, std::chrono::nanoseconds delay);
  // From now on the server reads like a peer with a bounded datagram
  // queue: datagrams towards it wait in a queue of at most `capacity`
  // (beyond it they are lost, counted in overflowedToServer()), which is
  // read out whole `readEvery` after the first one came in.
  void boundQueueToServer(std::shared_ptr<QuicClock> clock, std::size_t capacity, std::chrono::nanoseconds readEvery);
  int overflowedToServer() const { return overflowedToServer_; }
  std::size_t mostQueuedToServer() const { return mostQueuedToServer_; }

 private:
  void readQueuedToServer();
  void forwardToServer(std::size_t n);
  void releaseDelayedToClient();
  void receiveFront();
  void receiveBack();
  bool drop(int& counter, std::minstd_rand& random);
  bool tooLarge(std::size_t size, int& counter) const;

  asio::ip::udp::socket front_;  // faces the client
  asio::ip::udp::socket back_;   // faces the server
  asio::ip::udp::endpoint server_;
  std::optional<asio::ip::udp::endpoint> client_;
  asio::ip::udp::endpoint from_;
  std::array<std::uint8_t, 65536> frontBuffer_{};
  std::array<std::uint8_t, 65536> backBuffer_{};
  int period_;
  int spare_;
  std::minstd_rand randomToServer_{0x5eed};
  std::minstd_rand randomToClient_{0xc0ffee};
  int toServer_ = 0;
  int toClient_ = 0;
  int dropped_ = 0;
  bool darkToServer_ = false;
  bool darkToClient_ = false;
  std::size_t maxSize_ = SIZE_MAX;
  int largeToServer_ = 0;
  int largeToClient_ = 0;
  std::size_t chosenSize_ = SIZE_MAX;
  int chosenLeft_ = 0;
  int droppedChosen_ = 0;
  bool chosen(std::size_t size);
  bool holdChosen_ = false;
  std::vector<Bytes> heldToServer_;
  std::shared_ptr<QuicClock> delayClock_;
  std::unique_ptr<QuicClock::Alarm> delayAlarm_;
  std::chrono::nanoseconds delay_{0};
  std::deque<std::pair<std::chrono::nanoseconds, Bytes>> delayedToClient_;  // due time, datagram
  std::shared_ptr<QuicClock> queueClock_;
  std::unique_ptr<QuicClock::Alarm> queueAlarm_;
  std::size_t queueCapacity_ = 0;
  std::chrono::nanoseconds readEvery_{0};
  std::vector<Bytes> queuedToServer_;
  int overflowedToServer_ = 0;
  std::size_t mostQueuedToServer_ = 0;
};

TransportSettings fastSettings();
tls::GeneratedCertificate makeCertificate(const tls::CertificateRequest& request = {});
Bytes patternBytes(std::size_t size, std::uint8_t seed);

class QuicLoopbackTest : public ::testing::Test {
 protected:
  void startServer(const tls::GeneratedCertificate& certificate, TransportSettings settings = fastSettings(),
                   std::size_t maxConnections = 16,
                   asio::ip::udp::endpoint listen = {asio::ip::make_address("127.0.0.1"), 0});
  TestClient connect(ClientTlsOptions tls, TransportSettings settings = fastSettings(),
                     asio::ip::udp::endpoint local = {asio::ip::address_v6::any(), 0}, bool ipv6Only = false,
                     std::optional<asio::ip::udp::endpoint> remote = std::nullopt);
  ClientTlsOptions pinned(const tls::GeneratedCertificate& certificate, std::string serverName = "127.0.0.1");

  // Runs the loop until `done` holds or `limit` passes; returns `done()`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
  void runFor(std::chrono::milliseconds duration);

  bool connected(const TestClient& client) {
    return runUntil([&] { return client.recorder->handshakeCompleted || client.recorder->closed.has_value(); }) &&
           client.recorder->handshakeCompleted;
  }

  asio::io_context io_;
  // Runs on every server recorder as its connection is accepted.
  std::function<void(Recorder&)> configureServerRecorder_;
  std::shared_ptr<QuicServerEndpoint> server_;
  std::vector<std::shared_ptr<Recorder>> serverRecorders_;
  std::vector<std::shared_ptr<QuicConnection>> serverConnections_;
};

}  // namespace tolvane::transport::quic::testing
