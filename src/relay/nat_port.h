#pragma once
// The NAT port: one more port of the relay's switch behind which the
// guests find a gateway that carries their TCP, UDP and ICMP echo to the
// outside through ordinary sockets of the relay process (libslirp, a
// user-mode network stack), a DNS forwarder to the host's resolver, and port forwards from the host into a guest. No
// privilege and no TAP device is needed. Guests' frames to it pass the
// egress policy first.
//
// libslirp is not thread-safe: every call into it is made on the port's
// executor (the first forwarding thread's). Its sockets are watched by a
// thread of the port's own that only waits in poll() on the descriptors
// the stack asked for (and on a wake-up descriptor) and hands the result
// to the executor, which lets the stack act on it and asks it for the next
// set; the stack's timers are asio timers on the executor. Nothing spins.
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/addresses.h"
#include "common/bytes.h"
#include "common/relaxed_counter.h"
#include "relay/egress_policy.h"
#include "relay/log_throttle.h"

struct Slirp;
struct SlirpCb;

namespace tolvane::relay {

struct SlirpLibrary;

// --nat-forward [HOSTADDR:]HOSTPORT:GUESTIP:PORT (TCP).
struct NatForward {
  Ipv4Address hostAddress{};  // 0.0.0.0: every address of the host
  std::uint16_t hostPort = 0;
  Ipv4Address guest{};
  std::uint16_t guestPort = 0;
  std::string text;
};
std::variant<NatForward, std::string> parseNatForward(std::string_view text);

struct NatSettings {
  Ipv4Address gateway{10, 0, 0, 254};
  Ipv4Address dns{10, 0, 0, 253};  // its DNS forwarder
  std::uint32_t segmentMask = 0xFFFFFF00u;
  std::vector<NatRule> rules;
  std::vector<NatForward> forwards;
};

struct NatCounters {
  RelaxedCounter bytesOut;        // Ethernet bytes from guests handed to the stack
  RelaxedCounter bytesIn;         // Ethernet bytes the stack sent to guests
  RelaxedCounter connectionsOut;  // TCP connections guests opened through it
  RelaxedCounter ignored;         // frames for it that it has no use for (IPv6, broadcasts)
  std::vector<RelaxedCounter> refused;  // by rule, as EgressPolicy::ruleNames()
};

class NatPort : public std::enable_shared_from_this<NatPort> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using FrameHandler = std::function<void(ByteView frame)>;
  using HostAddress = std::function<bool(const Ipv4Address&)>;

  // Starts the stack with its forwards; an error text when a forward's
  // host port cannot be bound. Nothing runs before start().
  static std::variant<std::shared_ptr<NatPort>, std::string> open(asio::any_io_executor executor,
                                                                  const SlirpLibrary& library, NatSettings settings,
                                                                  HostAddress hostAddress, Clock clock = {});
  NatPort(const NatPort&) = delete;
  NatPort& operator=(const NatPort&) = delete;
  ~NatPort();

  // `toSwitch` takes every frame the stack sends, on the executor, until close().
  void start(FrameHandler toSwitch);
  // A frame the switch sends to this port (addressed to it, or flooded);
  // on the executor.
  void input(ByteView frame);
  void close();

  const NatCounters& counters() const { return counters_; }
  const std::vector<std::string>& ruleNames() const { return policy_.ruleNames(); }
  const NatSettings& settings() const { return settings_; }
  // The MACs the stack has sent from (one per address of its own).
  const std::vector<MacAddress>& stackMacs() const { return stackMacs_; }

 private:
  struct Timer;
  NatPort(asio::any_io_executor executor, const SlirpLibrary& library, NatSettings settings, HostAddress hostAddress,
          Clock clock);

  // Asks the stack for the descriptors to watch and hands them to the poller.
  void refill();
  // The poller's result, on the executor.
  void polled(std::vector<pollfd> fds, bool failed);
  // Makes the poller come back at once: the stack may watch new sockets now.
  void kick();
  void pollLoop();
  void refuse(ByteView frame, const EgressVerdict& verdict);

  // libslirp's callbacks.
  static ssize_t sendPacket(const void* buf, size_t len, void* opaque);
  static void guestError(const char* msg, void* opaque);
  static int64_t clockNs(void* opaque);
  static void* timerNew(void (*cb)(void*), void* cbOpaque, void* opaque);
  static void* timerNewOpaque(int id, void* cbOpaque, void* opaque);
  static void timerFree(void* timer, void* opaque);
  static void timerMod(void* timer, int64_t expireMs, void* opaque);
  static void registerFd(int fd, void* opaque);
  static void notify(void* opaque);
  static int addPoll(int fd, int events, void* opaque);
  static int getRevents(int index, void* opaque);

  asio::any_io_executor executor_;
  const SlirpLibrary& library_;
  NatSettings settings_;
  EgressPolicy policy_;
  Clock clock_;
  Slirp* slirp_ = nullptr;
  std::unique_ptr<::SlirpCb> callbacks_;
  FrameHandler toSwitch_;
  std::vector<MacAddress> stackMacs_;
  NatCounters counters_;
  LogThrottle refusalLog_;
  std::list<Timer> timers_;
  bool closed_ = false;

  // Filled and read on the executor.
  std::vector<pollfd> filling_;
  const std::vector<pollfd>* revents_ = nullptr;

  // Shared with the poller.
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::optional<std::pair<std::vector<pollfd>, int>> next_;  // descriptors and timeout in ms
  bool stopping_ = false;
  bool kicked_ = false;  // a wake-up written and not yet answered (executor only)
  int wakeFd_ = -1;
  std::thread poller_;
};

}  // namespace tolvane::relay
