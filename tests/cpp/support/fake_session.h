#pragma once
// A WebTransport session driven by the test on the same io_context: it
// records every send, takes datagrams from the test and hands them over as
// the real transport does (from an arrival hook where the user installs one
// and the session offers it, else by waking the reader).
#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "transport/webtransport.h"

namespace tolvane::testing {

class FakeSession : public transport::ServerSession {
 public:
  // How the session behaves where the two sides' tests need different things.
  struct Options {
    // Sends fail once the session has ended, and payloads beyond
    // maxDatagramPayload() fail as too large, as the real transport's do.
    bool refusesLikeTransport = false;
    bool offersArrivalHook = false;
    std::uint16_t peerPort = 50000;
    std::string peerAddress = "127.0.0.1";
  };

  explicit FakeSession(const asio::any_io_executor& executor) : FakeSession(executor, Options{}) {}
  FakeSession(const asio::any_io_executor& executor, Options options)
      : offersArrivalHook(options.offersArrivalHook),
        refusesLikeTransport_(options.refusesLikeTransport),
        peer_(asio::ip::make_address(options.peerAddress), options.peerPort),
        receivable_(executor),
        sendable_(executor),
        activity_(executor) {}

  // Everything sent successfully, in order; take() empties it.
  std::vector<Bytes> sent;
  // The repair group each of them was sent with (0: none).
  std::vector<std::uint64_t> sentGroups;
  // Returns the error a send of this payload fails with, if any.
  std::function<std::optional<transport::SendError>(ByteView)> failSend;
  std::size_t receiveAttempts = 0;
  // Times the reader found nothing to do and began to wait.
  std::size_t receiveWaits = 0;
  // Optional copy of `sent` that outlives the session.
  std::shared_ptr<std::vector<Bytes>> transcript;
  // Sends the transport takes before it reports itself full; like the real
  // one it still accepts sends beyond, recorded in `sentWhileFull`.
  std::size_t room = SIZE_MAX;
  std::vector<Bytes> sentWhileFull;
  // Whether the session offers an arrival hook, as the real transport does.
  bool offersArrivalHook = false;
  // What queuedDatagrams() reports: the transport's own queue.
  std::size_t transportQueued = 0;

  bool hookInstalled() const { return static_cast<bool>(arrivalHook_); }

  void grantRoom(std::size_t n) {
    room += n;
    sendable_.cancel();
    activity_.cancel();
  }
  // The link reports itself full (or free again, which wakes a waitSendable()).
  void setBackedUp(bool backedUp) {
    if (backedUp) {
      room = 0;
    } else {
      room = SIZE_MAX;
      sendable_.cancel();
      activity_.cancel();
    }
  }
  // Every later send fails with `error` (the session stays up).
  void failSends(transport::SendError error) {
    failSend = [error](ByteView) { return std::optional<transport::SendError>(error); };
  }

  std::vector<Bytes> take() {
    std::vector<Bytes> out;
    out.swap(sent);
    sentGroups.clear();
    return out;
  }

  void deliver(Bytes datagram) {
    incoming_.push_back(std::move(datagram));
    activity_.cancel();
    if (arrivalHook_) {
      // A copy: the hook may remove itself while it runs.
      const auto hook = arrivalHook_;
      hook();
      if (incoming_.empty()) return;
    }
    receivable_.cancel();
  }
  // The peer goes away.
  void end(std::string reason) {
    if (!ended_) ended_ = transport::SessionEnded{std::move(reason)};
    receivable_.cancel();
    sendable_.cancel();
    activity_.cancel();
  }
  std::size_t pendingIncoming() const { return incoming_.size(); }

  // For test drivers: waits until `done()` holds, re-checked after every
  // send, receive and delivery.
  asio::awaitable<void> waitUntil(std::function<bool()> done) {
    while (!done()) {
      activity_.expires_at(asio::steady_timer::time_point::max());
      co_await activity_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  std::optional<transport::SendError> sendDatagram(ByteView payload) override {
    activity_.cancel();
    if (refusesLikeTransport_ && ended_) return transport::SendError::NotConnected;
    if (failSend) {
      if (auto error = failSend(payload)) return error;
    }
    if (refusesLikeTransport_ && payload.size() > maxDatagramPayload()) return transport::SendError::TooLarge;
    sent.emplace_back(payload.begin(), payload.end());
    sentGroups.push_back(0);
    if (transcript) transcript->push_back(sent.back());
    if (room == 0) {
      sentWhileFull.push_back(sent.back());
    } else if (room != SIZE_MAX) {
      --room;
    }
    return std::nullopt;
  }
  std::optional<transport::SendError> sendGroupedDatagram(ByteView payload, std::uint64_t group) override {
    auto error = sendDatagram(payload);
    if (!error) sentGroups.back() = group;
    return error;
  }
  bool canSendDatagram() const override { return room > 0 || ended_; }
  std::size_t queuedDatagrams() const override { return transportQueued; }
  asio::awaitable<void> waitSendable() override {
    if (canSendDatagram()) co_return;
    sendable_.expires_at(asio::steady_timer::time_point::max());
    co_await sendable_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  std::optional<Bytes> tryReceiveDatagram() override {
    ++receiveAttempts;
    if (incoming_.empty()) return std::nullopt;
    Bytes out = std::move(incoming_.front());
    incoming_.pop_front();
    activity_.cancel();
    return out;
  }
  std::optional<transport::SessionEnded> ended() const override { return ended_; }
  // What rttStats() reports.
  std::optional<transport::RttStats> rtt;
  std::optional<transport::RttStats> rttStats() const override { return rtt; }
  // What repairDeadline() reports, and the extensions both ends agreed to.
  std::optional<std::chrono::nanoseconds> repair;
  std::optional<std::chrono::nanoseconds> repairDeadline() const override { return repair; }
  std::vector<std::string> agreedExtensions;
  bool extensionAgreed(std::string_view name) const override {
    return std::find(agreedExtensions.begin(), agreedExtensions.end(), name) != agreedExtensions.end();
  }
  asio::awaitable<void> waitReceivable() override {
    ++receiveWaits;
    activity_.cancel();
    // One wait per call: the caller re-checks, so an early return is harmless.
    if (!incoming_.empty() || ended_) co_return;
    receivable_.expires_at(asio::steady_timer::time_point::max());
    co_await receivable_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // What the path to the peer carries now (1200 unless set; none once ended
  // for a session that refuses like the transport).
  void setMaxDatagramPayload(std::size_t max) { maxDatagram_ = max; }
  std::size_t maxDatagramPayload() const override { return refusesLikeTransport_ && ended_ ? 0 : maxDatagram_; }
  bool setArrivalHook(std::function<void()> hook) override {
    if (!offersArrivalHook) return false;
    arrivalHook_ = std::move(hook);
    return true;
  }

  // The request target the session was opened with ("/" unless set).
  void setPath(std::string path) { path_ = std::move(path); }
  const std::string& path() const override { return path_; }
  const std::string& authority() const override { return authority_; }
  asio::ip::udp::endpoint peer() const override { return peer_; }
  void close(std::uint32_t code, std::string_view reason) override {
    if (!closeCode_) {
      closeCode_ = code;
      closeReason_ = std::string(reason);
    }
    end("closed locally");
  }
  bool closed() const { return closeCode_.has_value(); }
  std::optional<std::uint32_t> closeCode() const { return closeCode_; }
  const std::string& closeReason() const { return closeReason_; }

 private:
  bool refusesLikeTransport_;
  std::deque<Bytes> incoming_;
  std::function<void()> arrivalHook_;
  std::optional<transport::SessionEnded> ended_;
  std::size_t maxDatagram_ = 1200;
  std::optional<std::uint32_t> closeCode_;
  std::string closeReason_;
  std::string path_ = "/";
  std::string authority_ = "127.0.0.1:4433";
  asio::ip::udp::endpoint peer_;
  asio::steady_timer receivable_;
  asio::steady_timer sendable_;
  asio::steady_timer activity_;
};

}  // namespace tolvane::testing
