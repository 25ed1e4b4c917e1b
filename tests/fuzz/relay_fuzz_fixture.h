#pragma once
// What the relay's script harnesses share: a relay on a polled io_context
// with a clock the script moves, kPeers fake sessions admitted at once, and
// the loop that reads one step at a time and checks after each.
//
// A harness derives from RelayScript<Peer> (Peer has a `session` member and
// whatever the harness tracks per peer) and gives step() and check().
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/bytes.h"
#include "relay/fake_session.h"
#include "relay/relay.h"

namespace tolvane::fuzz {

constexpr int kPeers = 3;

// Each peer's MACs are 52:54:00:00:0P:xx (P its index), so a frame tells
// its origin.
inline MacAddress macOf(int peer, std::uint8_t low) {
  return {0x52, 0x54, 0, 0, static_cast<std::uint8_t>(peer), low};
}

template <class Peer>
class RelayScript {
  // First, so the sessions and the relay that use them go before.
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  asio::io_context io_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  int joined_ = 0;

 public:
  RelayScript(const std::uint8_t* data, std::size_t size, relay::RelayConfig config) : data_(data), size_(size) {
    config.maxSessions = kPeers;
    relay_ = relay::Relay::create(io_.get_executor(), config, [this] { return now_; });
    for (int p = 0; p < kPeers; ++p) join(p);
  }
  virtual ~RelayScript() {
    relay_->stop();
    pump();
  }

  void run() {
    while (at_ < size_) {
      const std::uint8_t op = next();
      step(op % kPeers, op / kPeers);
      pump();
      check();
    }
  }

 protected:
  // One step of the script for peer p; `choice` picks what it does.
  virtual void step(int p, std::uint8_t choice) = 0;
  // What must hold after every step.
  virtual void check() = 0;

  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  void pump() {
    io_.restart();
    io_.poll();
  }

  // Peer p comes (back) as a new session, with nothing remembered.
  void join(int p) {
    peers_[p] = Peer{};
    peers_[p].session =
        std::make_shared<relay::testing::FakeSession>(io_, static_cast<std::uint16_t>(50000 + joined_++));
    relay_->admit(peers_[p].session);
    pump();
  }

  void reconnect(int p) {
    peers_[p].session->end("peer went away");
    pump();
    join(p);
  }

  // Time passes; the relay drops whoever stayed silent too long.
  void waitSeconds(int seconds) {
    now_ += std::chrono::seconds(seconds);
    relay_->closeSilentSessions();
  }

  void send(int p, Bytes datagram) { peers_[p].session->deliver(std::move(datagram)); }

  std::shared_ptr<relay::Relay> relay_;
  Peer peers_[kPeers];
};

}  // namespace tolvane::fuzz
