/*
 * Wording for refused sends, and an awaited receive built from a session's polling calls.
 */
#include "transport/webtransport.h"

#include <asio/use_awaitable.hpp>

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

}  // namespace tolvane::transport
