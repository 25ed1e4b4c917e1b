#pragma once
// An in-memory QuicConnection for driving the HTTP/3 layer without sockets.
// Alone it records what the layer writes so a test can play a hostile peer;
// linked to a second one it delivers everything to that peer's handler
// (posted on the io_context, in order).
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "transport/quic/quic_connection.h"

namespace tolvane::transport::testing {

class FakeQuic final : public quic::QuicConnection {
 public:
  FakeQuic(asio::io_context& io, bool server) : io_(io), server_(server) {}

  // Links two fakes: each one's writes reach the other's handler.
  static void link(FakeQuic& a, FakeQuic& b) {
    a.peer_ = &b;
    b.peer_ = &a;
  }

  bool isServer() const override { return server_; }
  bool isEstablished() const override { return established && !closed; }
  bool isClosed() const override { return closed; }
  void setHandler(std::shared_ptr<quic::QuicConnectionHandler> h) override { handler = std::move(h); }

  std::optional<std::int64_t> openBidiStream() override {
    if (!isEstablished() || bidiLimit == 0) return std::nullopt;
    --bidiLimit;
    const std::int64_t id = nextBidi_;
    nextBidi_ += 4;
    return id;
  }
  std::optional<std::int64_t> openUniStream() override {
    if (!isEstablished() || uniLimit == 0) return std::nullopt;
    --uniLimit;
    const std::int64_t id = nextUni_;
    nextUni_ += 4;
    return id;
  }
  void writeStream(std::int64_t id, ByteView data, bool fin) override {
    if (closed || resetSent.count(id)) return;
    auto& out = written[id];
    out.insert(out.end(), data.begin(), data.end());
    if (fin) finished.insert(id);
    if (peer_) {
      Bytes copy(data.begin(), data.end());
      post([this, id, copy = std::move(copy), fin] { peer_->handler->onStreamData(id, copy, fin); });
    }
  }
  void resetStream(std::int64_t id, std::uint64_t code) override {
    if (closed) return;
    resetSent[id] = code;
    stopSent[id] = code;
    if (peer_) {
      post([this, id, code] {
        peer_->handler->onStreamReset(id, code);
        peer_->handler->onStopSending(id, code);
      });
    }
  }
  void stopSending(std::int64_t id, std::uint64_t code) override {
    if (closed) return;
    stopSent[id] = code;
    if (peer_) post([this, id, code] { peer_->handler->onStopSending(id, code); });
  }
  using QuicConnection::sendDatagram;
  std::optional<SendError> sendDatagram(ByteView head, ByteView body, std::uint64_t repairGroup) override {
    datagramGroups.push_back(repairGroup);
    if (closed) return SendError::NotConnected;
    if (maxDatagram == 0) return SendError::PeerNoDatagrams;
    if (head.size() > kMaxDatagramHead || head.size() + body.size() > maxDatagram) return SendError::TooLarge;
    Bytes payload(head.begin(), head.end());
    payload.insert(payload.end(), body.begin(), body.end());
    datagrams.push_back(payload);
    if (peer_) post([this, copy = std::move(payload)] { peer_->handler->onDatagram(copy); });
    return std::nullopt;
  }
  std::size_t maxDatagramPayload() const override { return maxDatagram; }
  std::size_t maxUdpPayload() const override { return closed ? 0 : 1200; }
  bool datagramQueueHasRoom() const override { return datagramRoom; }
  std::optional<RttStats> rttStats() const override { return rtt; }
  void close(std::uint64_t code, std::string_view reason) override {
    if (closed) return;
    closed = true;
    closeCode = code;
    closeReason = std::string(reason);
    quic::CloseInfo local;
    local.kind = quic::CloseInfo::Kind::LocalClosed;
    local.isApplicationError = true;
    local.errorCode = code;
    local.reason = closeReason;
    post([h = handler, local] { h->onClosed(local); });
    if (peer_) {
      quic::CloseInfo remote = local;
      remote.kind = quic::CloseInfo::Kind::PeerClosed;
      post([this, remote] { peer_->closeFromPeer(remote); });
    }
  }
  asio::ip::udp::endpoint remoteEndpoint() const override {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_ ? 50000 : 4433)};
  }

  // The transport ends by itself (idle time-out, ...).
  void closeFromTransport(const quic::CloseInfo& info) {
    if (closed) return;
    closed = true;
    // Called directly, unlike close(), so the handler runs before this function returns.
    handler->onClosed(info);
  }
  void closeFromPeer(const quic::CloseInfo& info) { closeFromTransport(info); }

  std::shared_ptr<quic::QuicConnectionHandler> handler;  // held strongly, like the QUIC layer does
  bool established = true;
  bool closed = false;
  std::size_t maxDatagram = 1200;
  bool datagramRoom = true;  // what datagramQueueHasRoom() reports
  std::optional<RttStats> rtt;  // what rttStats() reports
  std::size_t bidiLimit = 100;
  std::size_t uniLimit = 100;
  std::map<std::int64_t, Bytes> written;
  std::set<std::int64_t> finished;
  std::map<std::int64_t, std::uint64_t> resetSent;
  std::map<std::int64_t, std::uint64_t> stopSent;
  std::vector<Bytes> datagrams;
  std::vector<std::uint64_t> datagramGroups;  // the repair group of every datagram offered
  std::optional<std::uint64_t> closeCode;
  std::string closeReason;

 private:
  template <class F>
  void post(F&& f) {
    asio::post(io_, std::forward<F>(f));
  }
  asio::io_context& io_;
  bool server_;
  FakeQuic* peer_ = nullptr;
  // QUIC keeps the initiator and direction in the low two bits of a stream id, hence the step of
  // 4: a client opens 0, 4, 8 and a server 1, 5, 9. The initializer reads server_, which must stay
  // declared above it.
  std::int64_t nextBidi_ = server_ ? 1 : 0;
  std::int64_t nextUni_ = server_ ? 3 : 2;
};

}  // namespace tolvane::transport::testing
