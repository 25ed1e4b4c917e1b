/*
 * Attaches to a TAP device through the kernel's tun driver and moves Ethernet frames both ways.
 * Incoming frames travel through a chain of asynchronous reads, each started by the completion of
 * the one before, into a single reused buffer and on to the handler. Outgoing frames bypass asio
 * and are written straight to the non-blocking descriptor. open has to come first, then start;
 * until start runs, nothing is read.
 */
#include "relay/tap_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvane::relay {
namespace {

// Room for the largest frame a link carries and then some; the kernel
// truncates nothing it hands a TAP reader below the device's MTU.
constexpr std::size_t kReadBuffer = 65536;

}  // namespace

std::variant<std::shared_ptr<TapDevice>, std::string> TapDevice::open(asio::any_io_executor executor,
                                                                        const std::string& name) {
  // The name must leave room for a terminating zero in ifr_name; the copy below adds none and
  // relies on the request being zeroed.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::string("a device name has 1 to 15 characters");
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    // close may overwrite errno, so the reason is saved first.
    const int error = errno;
    ::close(fd);
    return "cannot attach to TAP device " + name + ": " + std::strerror(error) +
           (error == EPERM ? " (needs CAP_NET_ADMIN)" : "");
  }
  asio::posix::stream_descriptor descriptor(std::move(executor), fd);
  // The name is taken from the request after the ioctl, because the kernel writes the real one
  // back: asking for "tap%d" may yield "tap0".
  return std::shared_ptr<TapDevice>(new TapDevice(std::move(descriptor), request.ifr_name));
}

void TapDevice::start(FrameHandler handler) {
  handler_ = std::move(handler);
  buffer_.resize(kReadBuffer);
  readNext();
}

void TapDevice::readNext() {
  if (!descriptor_.is_open()) return;
  // One read returns one frame.
  descriptor_.async_read_some(asio::buffer(buffer_),
                              [weak = weak_from_this()](const std::error_code& ec, std::size_t size) {
                                auto self = weak.lock();
                                // The weak pointer lets the device be destroyed while a read is
                                // pending. Any error, including the cancellation by close, ends
                                // the chain, as no further read is started.
                                if (!self || ec) return;
                                ++self->framesRead_;
                                // The view points into the shared buffer, which the next read
                                // overwrites, so a handler that needs the frame later must copy
                                // it.
                                if (self->handler_) self->handler_(ByteView(self->buffer_.data(), size));
                                self->readNext();
                              });
}

bool TapDevice::write(ByteView frame) {
  if (!descriptor_.is_open()) {
    ++framesDropped_;
    return false;
  }
  const ssize_t written = ::write(descriptor_.native_handle(), frame.data(), frame.size());
  if (written != static_cast<ssize_t>(frame.size())) {
    ++framesDropped_;
    return false;
  }
  ++framesWritten_;
  return true;
}

void TapDevice::close() {
  std::error_code ignored;
  descriptor_.close(ignored);
  handler_ = nullptr;
}

}  // namespace tolvane::relay
