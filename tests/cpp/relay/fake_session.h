#pragma once
// A ServerSession that records what the relay sends and lets a test feed it
// datagrams, on one io_context the test polls.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <string>
#include <string_view>

#include "transport/webtransport.h"

namespace tolvane::relay::testing {

class FakeSession : public transport::ServerSession {
 public:
  explicit FakeSession(asio::io_context& context, std::uint16_t peerPort = 50000,
                       std::string_view peerAddress = "127.0.0.1");

  // Queues a datagram for the relay and wakes its reader.
  void deliver(Bytes datagram);
  // Every later send fails with `error` (the session stays up).
  void failSends(transport::SendError error) { failSends_ = error; }
  // The peer goes away.
  void end(std::string why);
  // The session's link reports itself full (or free again, which wakes a
  // waitSendable()).
  void setBackedUp(bool backedUp);

  // Everything the relay sent, oldest first; take() empties it.
  std::vector<Bytes> take();
  const std::vector<Bytes>& sent() const { return sent_; }

  bool closed() const { return closeCode_.has_value(); }
  std::optional<std::uint32_t> closeCode() const { return closeCode_; }
  const std::string& closeReason() const { return closeReason_; }
  std::size_t pendingInbound() const { return inbox_.size(); }

  std::optional<transport::SendError> sendDatagram(ByteView payload) override;
  std::optional<Bytes> tryReceiveDatagram() override;
  std::optional<transport::SessionEnded> ended() const override { return ended_; }
  asio::awaitable<void> waitReceivable() override;
  // What the path to the peer carries now (1200 unless set).
  void setMaxDatagramPayload(std::size_t max) { maxDatagram_ = max; }
  std::size_t maxDatagramPayload() const override { return ended_ ? 0 : maxDatagram_; }
  bool canSendDatagram() const override { return !backedUp_ || ended_.has_value(); }
  asio::awaitable<void> waitSendable() override;

  // The request target the session was opened with ("/" unless set).
  void setPath(std::string path) { path_ = std::move(path); }
  const std::string& path() const override { return path_; }
  const std::string& authority() const override { return authority_; }
  asio::ip::udp::endpoint peer() const override { return peer_; }
  void close(std::uint32_t code, std::string_view reason) override;

 private:
  void wake();

  asio::steady_timer wakeup_;
  asio::steady_timer sendWakeup_;
  std::deque<Bytes> inbox_;
  std::vector<Bytes> sent_;
  std::optional<transport::SessionEnded> ended_;
  std::optional<transport::SendError> failSends_;
  bool backedUp_ = false;
  std::size_t maxDatagram_ = 1200;
  std::optional<std::uint32_t> closeCode_;
  std::string closeReason_;
  std::string path_ = "/";
  std::string authority_ = "127.0.0.1:4433";
  asio::ip::udp::endpoint peer_;
};

}  // namespace tolvane::relay::testing
