#pragma once
// A DatagramSession driven by the test on the same io_context.
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <string>

#include "transport/webtransport.h"

namespace tolvane::testing {

class FakeSession final : public transport::DatagramSession {
 public:
  explicit FakeSession(const asio::any_io_executor& executor)
      : receivable_(executor), sendable_(executor), activity_(executor) {}

  // Everything sent successfully, in order.
  std::vector<Bytes> sent;
  // The repair group each of them was sent with (0: none).
  std::vector<std::uint64_t> sentGroups;
  // Returns the error a send of this payload fails with, if any.
  std::function<std::optional<transport::SendError>(ByteView)> failSend;
  std::size_t receiveAttempts = 0;
  // Times the loop found nothing to do and began to wait.
  std::size_t receiveWaits = 0;
  // Optional copy of `sent` that outlives the session.
  std::shared_ptr<std::vector<Bytes>> transcript;
  // Sends the transport takes before it reports itself full; like the real
  // one it still accepts sends beyond, recorded in `sentWhileFull`.
  std::size_t room = SIZE_MAX;
  std::vector<Bytes> sentWhileFull;

  void grantRoom(std::size_t n) {
    room += n;
    sendable_.cancel();
    activity_.cancel();
  }

  // Whether the session offers an arrival hook, as the real transport does.
  bool offersArrivalHook = false;
  bool hookInstalled() const { return static_cast<bool>(arrivalHook_); }

  void deliver(Bytes datagram) {
    incoming_.push_back(std::move(datagram));
    activity_.cancel();
    if (arrivalHook_) {
      const auto hook = arrivalHook_;
      hook();
      if (incoming_.empty()) return;
    }
    receivable_.cancel();
  }
  void end(std::string reason) {
    ended_ = transport::SessionEnded{std::move(reason)};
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
    if (failSend) {
      if (auto error = failSend(payload)) return error;
    }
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
  asio::awaitable<void> waitReceivable() override {
    ++receiveWaits;
    activity_.cancel();
    // One wait per call: the caller re-checks, so an early return is harmless.
    if (!incoming_.empty() || ended_) co_return;
    receivable_.expires_at(asio::steady_timer::time_point::max());
    co_await receivable_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  std::size_t maxDatagramPayload() const override { return 1200; }
  bool setArrivalHook(std::function<void()> hook) override {
    if (!offersArrivalHook) return false;
    arrivalHook_ = std::move(hook);
    return true;
  }

 private:
  std::deque<Bytes> incoming_;
  std::function<void()> arrivalHook_;
  std::optional<transport::SessionEnded> ended_;
  asio::steady_timer receivable_;
  asio::steady_timer sendable_;
  asio::steady_timer activity_;
};

}  // namespace tolvane::testing
