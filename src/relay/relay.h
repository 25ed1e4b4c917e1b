#pragma once
// The relay: registers clients, hands out addresses and switches their
// layer-2 frames like a learning Ethernet switch, one session per port.
//
// Everything runs on one single-threaded executor. Each session has one
// coroutine reading its datagrams; sending never waits: frames for a
// receiver whose link is backed up queue for it (bounded, see SendQueue) and
// a second coroutine passes them on as the link makes room.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/address_pool.h"
#include "relay/addresses.h"
#include "relay/chunk_reassembler.h"
#include "relay/dhcp_responder.h"
#include "relay/mac_table.h"
#include "relay/relay_counters.h"
#include "relay/send_queue.h"
#include "transport/webtransport.h"

namespace tolvane::relay {

// Application close codes the relay sends with CLOSE_WEBTRANSPORT_SESSION.
inline constexpr std::uint32_t kCloseNormal = 0;        // shutdown, --close-after
inline constexpr std::uint32_t kCloseSilent = 1;        // no datagram within the session timeout
inline constexpr std::uint32_t kCloseRelayFull = 2;     // session limit reached
inline constexpr std::uint32_t kCloseAddressLimit = 3;  // too many sessions from the peer's address

struct RelayConfig {
  Ipv4Address poolStart{10, 0, 0, 2};
  std::uint32_t poolSize = 253;
  bool echo = false;
  std::chrono::seconds sessionTimeout{45};
  std::size_t maxSessions = 256;
  // Sessions from one source address at once; 0: no bound of its own.
  std::size_t maxSessionsPerAddress = 0;

  // Test switches.
  bool noAssign = false;
  std::optional<std::string> controlText{};
  std::optional<std::uint8_t> sendKind{};
  std::optional<std::size_t> sendFrameSize{};
  std::optional<std::chrono::seconds> closeAfter{};
  // The first this many datagrams of every session are dropped unread, as
  // if lost on the path (makes a lost Register reproducible).
  std::uint32_t ignoreFirst = 0;

  // Resource bounds.
  ReassemblyLimits reassembly = kRelayReassemblyLimits;
  SendQueueLimits sendQueue{};  // per receiver, while its link is backed up
  std::size_t maxLearnedMacs = 4096;
  std::size_t maxMacsPerSession = 64;  // learned from frames; the registered one besides
  // The relay answers its sessions' DHCP requests with their addresses.
  std::optional<DhcpSettings> dhcp{};
  std::chrono::milliseconds sweepInterval{500};
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Precondition: the config is valid (parseOptions() checks it).
  static std::shared_ptr<Relay> create(asio::any_io_executor executor, RelayConfig config, Clock clock = {});

  // Takes an established session and starts reading it; past maxSessions,
  // or once stopped, the session is closed at once and false returned.
  bool admit(std::shared_ptr<transport::ServerSession> session);

  // Accepts sessions from the endpoint until stop(), and starts the
  // periodic sweep for silent sessions.
  void start(std::shared_ptr<transport::ServerEndpoint> endpoint);

  // Closes and forgets sessions silent for longer than the session timeout;
  // returns how many. start() runs it periodically.
  std::size_t closeSilentSessions();

  // Closes every session and stops accepting.
  void stop();

  std::size_t sessionCount() const { return ports_.size(); }
  std::size_t learnedMacCount() const { return macs_.size(); }
  const AddressPool& pool() const { return pool_; }
  // Live sessions that have registered, each counted once however often it sent Register.
  std::size_t registeredCount() const { return registered_.size(); }
  // Frame and chunk datagrams dropped because their session had not registered.
  std::uint64_t droppedBeforeRegister() const { return counters_.droppedFor(DropReason::NotRegistered); }
  const RelayCounters& counters() const { return counters_; }
  // Datagrams not sent because the receiver's path could not carry them at
  // the time (echoes; forwarded frames above 950 bytes go in chunks anyway).
  std::uint64_t oversizedDropped() const { return oversizedDropped_; }
  // Frames dropped because their receiver's link stayed backed up, over all sessions.
  std::uint64_t droppedBackedUp() const { return droppedBackedUp_; }
  // Frames waiting for their receiver's link, over all sessions.
  std::size_t waitingFrames() const;
  // Frames and payload bytes waiting for chunks, over all sessions.
  std::size_t pendingChunkFrames() const;
  std::size_t pendingChunkBytes() const;

  struct Port;

  // One more port of the switch: frames to and from the host's network
  // stack through a TAP device. At most one; before start().
  void attachTap(std::shared_ptr<class TapDevice> tap);
  std::uint64_t dhcpAnswered() const { return dhcpAnswered_; }

 private:
  Relay(asio::any_io_executor executor, RelayConfig config, Clock clock);

  asio::awaitable<void> acceptLoop(std::shared_ptr<transport::ServerEndpoint> endpoint);
  asio::awaitable<void> readLoop(std::shared_ptr<Port> port);
  asio::awaitable<void> closeLater(std::shared_ptr<Port> port);
  asio::awaitable<void> sweepLoop();
  asio::awaitable<void> drainLoop(std::shared_ptr<Port> port);

  void handleDatagram(Port& from, Bytes&& datagram);
  void handleControl(Port& from, ByteView body);
  void handleRegister(Port& from, const MacAddress& mac);
  void refuseRegister(Port& from, const MacAddress& mac);
  void answerRegister(Port& from, const MacAddress& mac, bool repeated);
  void dropBeforeRegister(Port& from);
  void dropFrame(Port& from, DropReason reason, std::string_view what);
  void sendTestDatagrams(Port& port);
  void forward(Port& from, const Bytes& frameDatagram);
  // Delivers a checked frame to its destination (a session or the TAP
  // device), or floods it; `fromId` is the port it came in on.
  void switchFrame(std::uint64_t fromId, const Bytes& frameDatagram);
  void forwardFromTap(ByteView frame);
  // Answers a DHCP request from a session; true when the frame was one.
  bool answerDhcpRequest(Port& from, ByteView frame);
  void send(Port& to, ByteView datagram);
  void dropOversized(Port& to, std::size_t size);
  // Sends one frame's datagrams now, or queues them behind those waiting.
  void sendFrame(Port& to, std::span<const Bytes> datagrams);
  void countDropped(Port& to, std::size_t frames);
  void closePort(Port& port, std::uint32_t code, std::string_view reason);
  void removePort(Port& port, std::string_view why);

  asio::any_io_executor executor_;
  RelayConfig config_;
  Clock clock_;
  AddressPool pool_;
  MacTable macs_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Port>> ports_;
  std::vector<Port*> registered_;  // flooding targets, in registration order
  std::unordered_map<std::string, std::size_t> sessionsPerAddress_;
  std::uint64_t nextPortId_ = 1;
  std::uint64_t oversizedDropped_ = 0;
  RelayCounters counters_;
  std::uint64_t droppedBackedUp_ = 0;
  std::uint64_t dhcpAnswered_ = 0;
  std::shared_ptr<TapDevice> tap_;
  bool stopped_ = false;
  asio::steady_timer sweepTimer_;
  asio::cancellation_signal acceptCancel_;
};

}  // namespace tolvane::relay
