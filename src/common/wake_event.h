#pragma once
// An event coroutines can wait for on one executor, made from a timer that
// never expires: wakeAll() cancels it, which ends every pending wait. The
// timer stays armed, so later waits park again until the next wakeAll().
#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace tolvane {

class WakeEvent {
 public:
  explicit WakeEvent(asio::any_io_executor executor)
      : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

  // Ends at the next wakeAll(), or when the caller's operation is cancelled;
  // never throws. Callers re-check their condition afterwards.
  auto wait() { return timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)); }

  // Wakes every current waiter; none are woken later by this call.
  void wakeAll() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace tolvane
