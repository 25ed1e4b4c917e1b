/*
 * Implements an in-memory session whose inbound queue is filled by the test and whose outbound
 * datagrams are kept for inspection. Two timers act as wake-up signals, one for readers and one
 * for senders: the waiting coroutines sleep on them, and state changes cancel them. The state must
 * change before the cancel, because a woken coroutine checks its condition again.
 */
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/fake_session.h"

namespace tolvane::relay::testing {

FakeSession::FakeSession(asio::io_context& context, std::uint16_t peerPort, std::string_view peerAddress)
    : wakeup_(context), sendWakeup_(context), peer_(asio::ip::make_address(std::string(peerAddress)), peerPort) {}

void FakeSession::deliver(Bytes datagram) {
  inbox_.push_back(std::move(datagram));
  wake();
}

void FakeSession::end(std::string why) {
  // The first reason stays, so a later close() does not replace it.
  if (!ended_) ended_ = transport::SessionEnded{std::move(why)};
  wake();
  sendWakeup_.cancel();
}

void FakeSession::setBackedUp(bool backedUp) {
  backedUp_ = backedUp;
  if (!backedUp) sendWakeup_.cancel();
}

asio::awaitable<void> FakeSession::waitSendable() {
  while (!canSendDatagram()) {
    // A time point that is not reached in practice, so the wait ends by cancellation. The error
    // code is ignored and the loop condition decides.
    sendWakeup_.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await sendWakeup_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

void FakeSession::wake() { wakeup_.cancel(); }

std::vector<Bytes> FakeSession::take() {
  std::vector<Bytes> out;
  out.swap(sent_);
  return out;
}

std::optional<transport::SendError> FakeSession::sendDatagram(ByteView payload) {
  // The order sets which error wins: an ended session reports NotConnected even if failSends() was
  // called. Being backed up does not make a send fail here.
  if (ended_) return transport::SendError::NotConnected;
  if (failSends_) return failSends_;
  if (payload.size() > maxDatagramPayload()) return transport::SendError::TooLarge;
  sent_.emplace_back(payload.begin(), payload.end());
  return std::nullopt;
}

// Does not look at ended_, so datagrams queued before the end can still be read.
std::optional<Bytes> FakeSession::tryReceiveDatagram() {
  if (inbox_.empty()) return std::nullopt;
  Bytes datagram = std::move(inbox_.front());
  inbox_.pop_front();
  return datagram;
}

asio::awaitable<void> FakeSession::waitReceivable() {
  while (inbox_.empty() && !ended_) {
    wakeup_.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await wakeup_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Abandoned by the caller: stop waiting, as the real transport does.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

void FakeSession::close(std::uint32_t code, std::string_view reason) {
  // Repeated calls keep the first code and reason.
  if (!closeCode_) {
    closeCode_ = code;
    closeReason_ = std::string(reason);
  }
  end("closed locally");
}

}  // namespace tolvane::relay::testing
