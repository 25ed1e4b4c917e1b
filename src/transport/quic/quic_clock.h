#pragma once
// Where QUIC connections read the time and wait for their deadlines: the
// steady clock with Asio timers in production. Tests hand in a simulated
// clock so that time-outs of seconds run in microseconds.
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tolvane::transport::quic {

class QuicClock {
 public:
  // One pending deadline at a time, owned by one connection.
  class Alarm {
   public:
    virtual ~Alarm() = default;
    // Runs `fire` on the alarm's executor once the clock has reached
    // `deadline`; replaces a pending setting. Never calls `fire` inline,
    // and never after cancel() or destruction.
    virtual void set(std::chrono::nanoseconds deadline, std::function<void()> fire) = 0;
    virtual void cancel() = 0;
  };

  virtual ~QuicClock() = default;
  // Monotonic, from an arbitrary epoch; never zero.
  virtual std::chrono::nanoseconds now() const = 0;
  virtual std::unique_ptr<Alarm> makeAlarm(asio::any_io_executor executor) = 0;

  // The steady clock; shared by every connection that is given no other.
  static std::shared_ptr<QuicClock> steady();
};

}  // namespace tolvane::transport::quic
