#include "relay/nat_port.h"

#include <asio/post.hpp>
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "common/logging.h"
#include "relay/addresses.h"
#include "relay/slirp_library.h"

namespace tolvane::relay {
namespace {

spdlog::logger& log() { return logging::logger(logging::kRelayTarget); }

constexpr std::uint16_t kEtherArp = 0x0806;
constexpr std::size_t kEthernetHeader = 14;
// The stack's own MTU, that of an Ethernet segment; guests with larger
// frames are told so by TCP's MSS.
constexpr std::size_t kMtu = 1500;
// The stack's own stations: the gateway and the DNS forwarder; room for a
// few more, never for what a guest could make it send from.
constexpr std::size_t kMaxStackMacs = 8;

std::string_view protocolName(std::uint8_t protocol) {
  switch (protocol) {
    case 1: return "ICMP";
    case 6: return "TCP";
    case 17: return "UDP";
    default: return "IPv4";
  }
}

in_addr toInAddr(const Ipv4Address& address) {
  in_addr out{};
  std::memcpy(&out.s_addr, address.data(), 4);
  return out;
}

int toPollEvents(int slirp) {
  return (slirp & SLIRP_POLL_IN ? POLLIN : 0) | (slirp & SLIRP_POLL_OUT ? POLLOUT : 0) |
         (slirp & SLIRP_POLL_PRI ? POLLPRI : 0) | (slirp & SLIRP_POLL_ERR ? POLLERR : 0) |
         (slirp & SLIRP_POLL_HUP ? POLLHUP : 0);
}

int toSlirpEvents(int poll) {
  return (poll & POLLIN ? SLIRP_POLL_IN : 0) | (poll & POLLOUT ? SLIRP_POLL_OUT : 0) |
         (poll & POLLPRI ? SLIRP_POLL_PRI : 0) | (poll & POLLERR ? SLIRP_POLL_ERR : 0) |
         (poll & POLLHUP ? SLIRP_POLL_HUP : 0);
}

}  // namespace

std::variant<NatForward, std::string> parseNatForward(std::string_view text) {
  const auto bad = [&] {
    return fmt::format("--nat-forward expects [HOSTADDR:]HOSTPORT:GUESTIP:PORT such as 8080:10.0.0.2:80, not \"{}\"",
                       text);
  };
  std::vector<std::string_view> parts;
  for (std::string_view rest = text;;) {
    const auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() != 3 && parts.size() != 4) return bad();
  NatForward forward;
  forward.text = std::string(text);
  std::size_t at = 0;
  if (parts.size() == 4) {
    const auto host = parseIpv4(parts[at++]);
    if (!host) return bad();
    forward.hostAddress = *host;
  }
  const auto hostPort = parsePort(parts[at++]);
  const auto guest = parseIpv4(parts[at++]);
  const auto guestPort = parsePort(parts[at++]);
  if (!hostPort || !guest || !guestPort) return bad();
  forward.hostPort = *hostPort;
  forward.guest = *guest;
  forward.guestPort = *guestPort;
  return forward;
}

struct NatPort::Timer {
  Timer(asio::any_io_executor executor, NatPort& port) : timer(std::move(executor)), port(port) {}
  asio::steady_timer timer;
  NatPort& port;
  SlirpTimerCb callback = nullptr;  // a timer made by timer_new
  int id = 0;                       // or by timer_new_opaque
  void* cbOpaque = nullptr;
};

NatPort::NatPort(asio::any_io_executor executor, const SlirpLibrary& library, NatSettings settings,
                 HostAddress hostAddress, Clock clock)
    : executor_(std::move(executor)),
      library_(library),
      settings_(std::move(settings)),
      policy_(EgressSettings{settings_.gateway, settings_.dns, settings_.segmentMask, settings_.rules}, std::move(hostAddress)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  counters_.refused.resize(policy_.ruleNames().size());
}

NatPort::~NatPort() { close(); }

std::variant<std::shared_ptr<NatPort>, std::string> NatPort::open(asio::any_io_executor executor,
                                                                  const SlirpLibrary& library, NatSettings settings,
                                                                  HostAddress hostAddress, Clock clock) {
  std::shared_ptr<NatPort> port(
      new NatPort(std::move(executor), library, std::move(settings), std::move(hostAddress), std::move(clock)));
  port->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (port->wakeFd_ < 0) return std::string("--nat: cannot make an eventfd: ") + std::strerror(errno);

  auto& cb = *(port->callbacks_ = std::make_unique<SlirpCb>());
  cb = SlirpCb{};
  cb.send_packet = &NatPort::sendPacket;
  cb.guest_error = &NatPort::guestError;
  cb.clock_get_ns = &NatPort::clockNs;
  cb.timer_new = &NatPort::timerNew;
  cb.timer_free = &NatPort::timerFree;
  cb.timer_mod = &NatPort::timerMod;
  cb.register_poll_fd = &NatPort::registerFd;
  cb.unregister_poll_fd = &NatPort::registerFd;
  cb.notify = &NatPort::notify;
  cb.timer_new_opaque = [](SlirpTimerId id, void* cbOpaque, void* opaque) {
    return NatPort::timerNewOpaque(static_cast<int>(id), cbOpaque, opaque);
  };

  const NatSettings& s = port->settings_;
  SlirpConfig config{};
  config.version = 4;
  config.restricted = 0;
  config.in_enabled = true;
  config.vnetwork = toInAddr(fromUint32(toUint32(s.gateway) & s.segmentMask));
  config.vnetmask = toInAddr(fromUint32(s.segmentMask));
  config.vhost = toInAddr(s.gateway);
  // An address of its own: the stack gives replies from the gateway's
  // address the outside sender's address, not the gateway's.
  config.vnameserver = toInAddr(s.dns);
  config.vdhcp_start = toInAddr(s.gateway);
  config.in6_enabled = false;
  config.if_mtu = kMtu;
  config.if_mru = kMtu;
  // The stack's alias for the host's loopback would let a guest reach
  // every service bound to 127.0.0.1 of the relay's host.
  config.disable_host_loopback = true;
  config.enable_emu = false;
  // The relay's own --dhcp is the segment's one DHCP server: it gives each
  // session's guest the session's address.
  config.disable_dhcp = true;
  port->slirp_ = library.newInstance(&config, port->callbacks_.get(), port.get());
  if (!port->slirp_) return std::string("--nat: libslirp refused its configuration");
  for (const NatForward& forward : s.forwards) {
    if (library.addHostForward(port->slirp_, 0, toInAddr(forward.hostAddress), forward.hostPort,
                               toInAddr(forward.guest), forward.guestPort) < 0) {
      return fmt::format("--nat-forward {}: cannot listen on {}:{} ({})", forward.text,
                         formatIpv4(forward.hostAddress), forward.hostPort, std::strerror(errno));
    }
  }
  return port;
}

void NatPort::start(FrameHandler toSwitch) {
  toSwitch_ = std::move(toSwitch);
  poller_ = std::thread([this, weak = weak_from_this()] {
    while (true) {
      std::pair<std::vector<pollfd>, int> job;
      {
        std::unique_lock lock(mutex_);
        wanted_.wait(lock, [this] { return stopping_ || next_.has_value(); });
        if (stopping_) return;
        job = std::move(*next_);
        next_.reset();
      }
      auto& fds = job.first;
      fds.push_back(pollfd{wakeFd_, POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), job.second);
      const bool failed = ready < 0 && errno != EINTR;
      if (fds.back().revents & POLLIN) {
        std::uint64_t ignored = 0;
        [[maybe_unused]] const auto n = ::read(wakeFd_, &ignored, sizeof ignored);
      }
      fds.pop_back();
      asio::post(executor_, [weak, fds = std::move(fds), failed]() mutable {
        if (auto self = weak.lock()) self->polled(std::move(fds), failed);
      });
    }
  });
  refill();
}

void NatPort::refill() {
  if (closed_) return;
  filling_.clear();
  std::uint32_t timeout = UINT32_MAX;
  library_.pollfdsFill(slirp_, &timeout, &NatPort::addPoll, this);
  const int wait = timeout == UINT32_MAX ? -1 : static_cast<int>(std::min<std::uint32_t>(timeout, INT_MAX));
  {
    const std::lock_guard lock(mutex_);
    next_.emplace(filling_, wait);
  }
  wanted_.notify_one();
}

void NatPort::polled(std::vector<pollfd> fds, bool failed) {
  if (closed_) return;
  kicked_ = false;
  revents_ = &fds;
  library_.pollfdsPoll(slirp_, failed ? 1 : 0, &NatPort::getRevents, this);
  revents_ = nullptr;
  refill();
}

void NatPort::kick() {
  if (kicked_ || closed_) return;
  kicked_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
}

void NatPort::input(ByteView frame) {
  if (closed_ || frame.size() < kEthernetHeader) return;
  const bool group = (frame[0] & 1) != 0;
  const std::uint16_t type = static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
  // Floods reach every port: of those only ARP requests are the gateway's
  // business (the relay's station takes DHCP before the switch does).
  if (group) {
    if (type != kEtherArp) return;
  } else if (std::none_of(stackMacs_.begin(), stackMacs_.end(),
                          [&](const MacAddress& mac) { return std::equal(mac.begin(), mac.end(), frame.begin()); })) {
    return;
  }
  const EgressVerdict verdict = policy_.decide(frame);
  switch (verdict.kind) {
    case EgressVerdict::Kind::Ignore: ++counters_.ignored; return;
    case EgressVerdict::Kind::Refuse: refuse(frame, verdict); return;
    case EgressVerdict::Kind::Pass: break;
  }
  counters_.bytesOut += frame.size();
  if (verdict.newConnection) ++counters_.connectionsOut;
  library_.input(slirp_, frame.data(), static_cast<int>(frame.size()));
  kick();
}

void NatPort::refuse(ByteView frame, const EgressVerdict& verdict) {
  ++counters_.refused[verdict.rule];
  if (const auto suppressed = refusalLog_.admit(clock_())) {
    Ipv4Address source{};
    if (frame.size() >= kEthernetHeader + 16) std::copy_n(frame.begin() + kEthernetHeader + 12, 4, source.begin());
    const std::string port = verdict.port ? fmt::format(":{}", verdict.port) : std::string();
    log().warn("NAT: refused {} from {} to {}{} (rule {}){}", protocolName(verdict.protocol), formatIpv4(source),
               formatIpv4(verdict.destination), port, policy_.ruleNames()[verdict.rule], suppressedNote(*suppressed));
  }
  if (verdict.tcpSyn && toSwitch_) {
    const Bytes reset = tcpResetFor(frame);
    toSwitch_(reset);
  }
}

void NatPort::close() {
  if (closed_) return;
  closed_ = true;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_one();
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
  }
  if (poller_.joinable()) poller_.join();
  if (slirp_) library_.cleanup(slirp_);
  slirp_ = nullptr;
  timers_.clear();
  toSwitch_ = nullptr;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

ssize_t NatPort::sendPacket(const void* buf, size_t len, void* opaque) {
  auto& self = *static_cast<NatPort*>(opaque);
  if (self.closed_ || len < kEthernetHeader) return static_cast<ssize_t>(len);
  const ByteView frame(static_cast<const std::uint8_t*>(buf), len);
  MacAddress source;
  std::copy_n(frame.begin() + 6, 6, source.begin());
  // The stack sends from a MAC of each of its addresses (gateway, DNS).
  if (std::find(self.stackMacs_.begin(), self.stackMacs_.end(), source) == self.stackMacs_.end() &&
      self.stackMacs_.size() < kMaxStackMacs)
    self.stackMacs_.push_back(source);
  self.counters_.bytesIn += len;
  if (self.toSwitch_) self.toSwitch_(frame);
  return static_cast<ssize_t>(len);
}

void NatPort::guestError(const char* msg, void*) { log().debug("NAT: a guest's frame: {}", msg); }

int64_t NatPort::clockNs(void* opaque) {
  auto& self = *static_cast<NatPort*>(opaque);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(self.clock_().time_since_epoch()).count();
}

void* NatPort::timerNew(void (*cb)(void*), void* cbOpaque, void* opaque) {
  auto& self = *static_cast<NatPort*>(opaque);
  Timer& timer = self.timers_.emplace_back(self.executor_, self);
  timer.callback = cb;
  timer.cbOpaque = cbOpaque;
  return &timer;
}

void* NatPort::timerNewOpaque(int id, void* cbOpaque, void* opaque) {
  auto& self = *static_cast<NatPort*>(opaque);
  Timer& timer = self.timers_.emplace_back(self.executor_, self);
  timer.id = id;
  timer.cbOpaque = cbOpaque;
  return &timer;
}

void NatPort::timerFree(void* timer, void* opaque) {
  auto& self = *static_cast<NatPort*>(opaque);
  self.timers_.remove_if([timer](const Timer& each) { return &each == timer; });
}

void NatPort::timerMod(void* timer, int64_t expireMs, void* opaque) {
  auto& self = *static_cast<NatPort*>(opaque);
  auto& t = *static_cast<Timer*>(timer);
  const auto now = self.clock_();
  const auto due = std::chrono::steady_clock::time_point(std::chrono::milliseconds(expireMs));
  t.timer.expires_after(due > now ? due - now : std::chrono::steady_clock::duration::zero());
  t.timer.async_wait([&t, weak = self.weak_from_this()](const std::error_code& ec) {
    if (ec) return;  // freed, moved or closed: `t` may be gone
    auto port = weak.lock();
    if (!port || port->closed_) return;
    if (t.callback) {
      t.callback(t.cbOpaque);
    } else {
      port->library_.handleTimer(port->slirp_, static_cast<SlirpTimerId>(t.id), t.cbOpaque);
    }
    port->kick();
  });
}

void NatPort::registerFd(int, void*) {}

void NatPort::notify(void* opaque) { static_cast<NatPort*>(opaque)->kick(); }

int NatPort::addPoll(int fd, int events, void* opaque) {
  auto& self = *static_cast<NatPort*>(opaque);
  self.filling_.push_back(pollfd{fd, static_cast<short>(toPollEvents(events)), 0});
  return static_cast<int>(self.filling_.size() - 1);
}

int NatPort::getRevents(int index, void* opaque) {
  auto& self = *static_cast<NatPort*>(opaque);
  if (!self.revents_ || index < 0 || static_cast<std::size_t>(index) >= self.revents_->size()) return 0;
  return toSlirpEvents((*self.revents_)[index].revents);
}

}  // namespace tolvane::relay
