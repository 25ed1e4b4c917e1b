#include "transport/webtransport.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/scope_exit.h"

namespace tolvane::transport {

const char* describe(SendError error) {
  switch (error) {
    case SendError::NotConnected: return "not connected";
    case SendError::PeerNoDatagrams: return "peer does not support datagrams";
    case SendError::TooLarge: return "datagram payload too large";
  }
  return "not connected";
}

asio::awaitable<std::variant<Bytes, SessionEnded>> receiveDatagram(DatagramSession& session) {
  for (;;) {
    // Tried before ended(), so datagrams still buffered when the session ends are delivered before
    // the reason it ended.
    if (auto datagram = session.tryReceiveDatagram()) co_return std::move(*datagram);
    if (auto ended = session.ended()) co_return *ended;
    co_await session.waitReceivable();
  }
}

namespace {

// Read in place, with `co_await asio::this_coro::cancellation_state`: once
// the caller has given up, co_await on any further awaitable throws.
bool abandoned(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

asio::awaitable<std::optional<SessionEnded>> receiveEach(DatagramSession& session, std::function<void(Bytes&&)> take,
                                                         std::size_t batch) {
  // Both live in this coroutine's frame, which outlives the hook.
  session.setArrivalHook([&session, &take] {
    while (auto datagram = session.tryReceiveDatagram()) take(std::move(*datagram));
  });
  const ScopeExit unhook([&session] { session.setArrivalHook({}); });
  for (;;) {
    std::size_t taken = 0;
    while (auto datagram = session.tryReceiveDatagram()) {
      take(std::move(*datagram));
      if (++taken == batch) {
        taken = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (abandoned(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
      }
    }
    if (auto ended = session.ended()) co_return *ended;
    // It only reports readiness, so abandoning it loses nothing.
    co_await session.waitReceivable();
    if (abandoned(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
  }
}

}  // namespace tolvane::transport
