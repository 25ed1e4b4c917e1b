#pragma once
// A Linux TAP device as one more port of the relay's switch: frames the
// emulated machines send to it reach the host's own network stack (ARP,
// ping, and with the host's bridge, routing or NAT, real networks), and
// what the kernel sends out of it reaches the machines.
#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/bytes.h"

namespace tolvane::relay {

class TapDevice : public std::enable_shared_from_this<TapDevice> {
 public:
  // Frames read from the device, one whole Ethernet frame each (without
  // the kernel's packet information header).
  using FrameHandler = std::function<void(ByteView frame)>;

  // Opens (or creates) the TAP device `name`; needs CAP_NET_ADMIN. An error
  // text saying why it cannot be opened otherwise.
  static std::variant<std::shared_ptr<TapDevice>, std::string> open(asio::any_io_executor executor,
                                                                      const std::string& name);

  const std::string& name() const { return name_; }

  // Starts reading; `handler` runs on the executor for every frame until
  // close().
  void start(FrameHandler handler);

  // Hands one frame to the kernel; never waits. False when the device's
  // queue is full or it is gone (the frame is dropped, counted).
  bool write(ByteView frame);

  void close();

  std::uint64_t framesRead() const { return framesRead_; }
  std::uint64_t framesWritten() const { return framesWritten_; }
  std::uint64_t framesDropped() const { return framesDropped_; }

 private:
  TapDevice(asio::posix::stream_descriptor descriptor, std::string name)
      : descriptor_(std::move(descriptor)), name_(std::move(name)) {}
  void readNext();

  asio::posix::stream_descriptor descriptor_;
  std::string name_;
  FrameHandler handler_;
  Bytes buffer_;
  std::uint64_t framesRead_ = 0;
  std::uint64_t framesWritten_ = 0;
  std::uint64_t framesDropped_ = 0;
};

}  // namespace tolvane::relay
