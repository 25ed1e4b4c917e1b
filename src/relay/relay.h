#pragma once
// The relay: registers clients, hands out addresses and switches their
// layer-2 frames like a learning Ethernet switch, one session per port.
//
// A relay on several threads is a group of Relay objects, one per thread,
// each on its own single-threaded executor with the sessions that thread's
// endpoint accepted. They share the switch (a Switchboard: MAC table,
// addresses, session bounds) under one lock. Each session has one
// coroutine reading its datagrams; sending never waits: frames for a
// receiver whose link is backed up queue for it (bounded, see SendQueue) and
// a second coroutine passes them on as the link makes room, each sender's
// frames in turn.
//
// The decisions are made apart from the sessions, each by its own type,
// and the relay acts on them (logs, counts, sends): the Registrar (who is
// let in, who holds which MAC and address), the Forwarder (where a frame
// goes; frames for another thread go in its mailbox, in batches, a
// broadcast once to each thread) and the RelayStation (what the relay's own
// DHCP/ARP station answers).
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
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/order_stamper.h"
#include "protocol/reorder_buffer.h"
#include "relay/address_pool.h"
#include "relay/addresses.h"
#include "relay/chunk_reassembler.h"
#include "relay/dhcp_responder.h"
#include "relay/forwarder.h"
#include "relay/registrar.h"
#include "relay/relay_counters.h"
#include "relay/relay_station.h"
#include "relay/send_queue.h"
#include "relay/switchboard.h"
#include "transport/webtransport.h"

namespace tolvane::relay {

// Application close codes the relay sends with CLOSE_WEBTRANSPORT_SESSION.
inline constexpr std::uint32_t kCloseNormal = 0;        // shutdown, --close-after
inline constexpr std::uint32_t kCloseSilent = 1;        // no datagram within the session timeout
inline constexpr std::uint32_t kCloseRelayFull = 2;     // session limit reached
inline constexpr std::uint32_t kCloseAddressLimit = 3;  // too many sessions from the peer's address
inline constexpr std::uint32_t kCloseTokenWithdrawn = 4;  // its token is no longer in the token file

struct RelayConfig {
  Ipv4Address poolStart{10, 0, 0, 2};
  std::uint32_t poolSize = 253;
  bool echo = false;
  std::chrono::seconds sessionTimeout{45};
  std::size_t maxSessions = 256;
  // Sessions from one source address at once; 0: no bound of its own.
  std::size_t maxSessionsPerAddress = 0;

  // Switches that make the relay misbehave on purpose, for clients' tests.
  struct TestSwitches {
    bool noAssign = false;                      // Register gets no answer
    std::optional<std::string> controlText{};   // the answer to Register instead of Assigned
    std::optional<std::uint8_t> sendKind{};     // a datagram of this kind after registration
    std::optional<std::size_t> sendFrameSize{};  // a frame of this size after registration
    std::optional<std::chrono::seconds> closeAfter{};
    // The first this many datagrams of every session are dropped unread, as
    // if lost on the path (makes a lost Register reproducible).
    std::uint32_t ignoreFirst = 0;
  };
  TestSwitches test{};

  // Resource bounds.
  ReassemblyLimits reassembly = kRelayReassemblyLimits;
  SendQueueLimits sendQueue{};  // per receiver, while its link is backed up
  std::size_t maxLearnedMacs = 4096;
  std::size_t maxMacsPerSession = 64;  // learned from frames; the registered one besides
  // Off: a port may send from any MAC and IPv4 address, and a learned MAC
  // follows the last frame seen from it (labs that need spoofing). On:
  // ARP and IPv4 from an address another port holds, or from the DHCP
  // server's or the gateway's address, are dropped, and a learned MAC moves
  // to another port only once its port has been silent for `holdWhileHeard`.
  bool sourceGuard = true;
  // Agree to the "order" extension: frames from a session that asked for
  // it pass on in each flow's order, and frames to it carry that order.
  bool order = true;
  protocol::ReorderLimits reorder{};
  // Longer than a client's heartbeat period, so a live client never loses its MACs or addresses.
  std::chrono::seconds holdWhileHeard{30};
  // The relay answers its sessions' DHCP requests with their addresses.
  std::optional<DhcpSettings> dhcp{};
  // Whether the host behind the TAP port holds an address (then its own
  // stack answers ARP for it, and the DHCP server must not); unset without
  // a TAP port.
  std::function<bool(const Ipv4Address&)> hostHoldsAddress{};
  std::chrono::milliseconds sweepInterval{500};
  // Frames (and their bytes) waiting for one thread from the others; beyond
  // either bound, further frames for it are dropped whole (`overloaded`).
  std::size_t handOverFrames = 8192;
  std::size_t handOverBytes = 16 << 20;
};

class Relay : public std::enable_shared_from_this<Relay>, private FrameSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Precondition: the config is valid (parseOptions() checks it).
  static std::shared_ptr<Relay> create(asio::any_io_executor executor, RelayConfig config, Clock clock = {});
  // One Relay per executor (thread), sharing one switch; each is used on its
  // own executor only. The first one holds the TAP port.
  static std::vector<std::shared_ptr<Relay>> createGroup(const std::vector<asio::any_io_executor>& executors,
                                                         RelayConfig config, Clock clock = {});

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

  // Closes this thread's sessions whose request target (query included)
  // `withdrawn` says no longer admits them; returns how many.
  std::size_t closeWithdrawnSessions(const std::function<bool(std::string_view target)>& withdrawn);

  // Sessions of all threads.
  std::size_t sessionCount() const;
  std::size_t learnedMacCount() const;
  // IPv4 addresses the relay knows a holder of (assigned and claimed).
  std::size_t guardedAddressCount() const;
  // For tests on one thread: unguarded.
  const AddressPool& pool() const;
  // The pool's bindings and their change count, of all threads, taken together.
  std::vector<AddressPool::Binding> addressBindings(std::uint64_t* changes = nullptr) const;
  std::uint64_t addressBindingChanges() const;
  // Gives kept bindings back to the pool before sessions arrive; returns
  // those it refused (outside the pool, or their MAC or address bound already).
  std::vector<AddressPool::Binding> restoreAddressBindings(const std::vector<AddressPool::Binding>& bindings);
  // Live sessions of all threads that have registered, each counted once however often it sent Register.
  std::size_t registeredCount() const;
  // This thread's counts (the group's are the sum).
  // Frame and chunk datagrams dropped because their session had not registered.
  std::uint64_t droppedBeforeRegister() const { return counters_.droppedFor(DropReason::NotRegistered); }
  const RelayCounters& counters() const { return counters_; }
  // Datagrams not sent because the receiver's path could not carry them at
  // the time (echoes; forwarded frames above 950 bytes go in chunks anyway).
  std::uint64_t oversizedDropped() const { return oversizedDropped_; }
  // Frames dropped because their receiver's link stayed backed up, over this thread's sessions.
  std::uint64_t droppedBackedUp() const { return droppedBackedUp_; }
  // Frames waiting for their receiver's link, over all sessions.
  std::size_t waitingFrames() const;
  // This thread's per-receiver queues, for the metrics (any thread may read).
  const SendQueueGauges& queueGauges() const { return queueGauges_; }
  // Takes the samples of the gauges that change with every datagram (the
  // oldest head's wait, the transports' queues); the sweep does it too.
  void sampleQueues();
  // Frames and payload bytes waiting for chunks, over all sessions.
  std::size_t pendingChunkFrames() const;
  std::size_t pendingChunkBytes() const;

  struct Port;

  // One more port of the switch: frames to and from the host's network
  // stack through a TAP device. At most one, on the group's first Relay
  // (whose executor the device uses); before start().
  void attachTap(std::shared_ptr<class TapDevice> tap);
  // One more port: the NAT gateway (see NatPort), likewise at most one, on
  // the group's first Relay, before start().
  void attachNat(std::shared_ptr<class NatPort> nat);
  const NatPort* nat() const { return nat_.get(); }
  std::uint64_t dhcpAnswered() const { return dhcpAnswered_; }
  // ARP requests for the DHCP server's address answered by this thread.
  std::uint64_t arpAnswered() const { return arpAnswered_; }

 private:
  Relay(asio::any_io_executor executor, RelayConfig config, Clock clock, std::shared_ptr<Switchboard> board,
        std::size_t index);

  // Where the forwarder passes the frames that stay on this thread.
  void toSession(std::uint64_t toId, std::uint64_t fromId, const Bytes& frameDatagram) override;
  void toAll(std::uint64_t fromId, const Bytes& frameDatagram) override;
  void toTap(ByteView frame) override;
  void toNat(ByteView frame) override;
  void shed(std::size_t thread, std::size_t frames) override;
  bool stopped() const override { return stopped_; }

  void passOn(std::uint64_t fromId, const Route& where, const Bytes& frameDatagram);
  void deliverTo(Port& to, std::uint64_t fromId, const Bytes& frameDatagram, std::vector<Bytes>& chunks);
  void closePortById(std::uint64_t id, std::uint32_t code, std::string reason);

  asio::awaitable<void> acceptLoop(std::shared_ptr<transport::ServerEndpoint> endpoint);
  asio::awaitable<void> readLoop(std::shared_ptr<Port> port);
  asio::awaitable<void> closeLater(std::shared_ptr<Port> port);
  asio::awaitable<void> sweepLoop();
  asio::awaitable<void> drainLoop(std::shared_ptr<Port> port);

  void handleDatagram(Port& from, Bytes&& datagram);
  void handleControl(Port& from, ByteView body);
  void handleRegister(Port& from, const MacAddress& mac);
  void refuseRegister(Port& from, const MacAddress& mac, std::uint64_t holder);
  void answerRegister(Port& from, const MacAddress& mac, bool repeated);
  void dropBeforeRegister(Port& from);
  void dropFrame(Port& from, DropReason reason, std::string_view what);
  void sendTestDatagrams(Port& port);
  void forward(Port& from, const Bytes& frameDatagram);
  void forwardFromTap(ByteView frame);
  void forwardFromNat(ByteView frame);
  bool takeStationTraffic(Port& from, ByteView frame);
  bool takeStationTrafficFromTap(ByteView frame);
  void noteAddressClaim(const StationAnswer& answer);
  // Hands one datagram to the receiver's session; frames carry their order
  // when the receiver agreed to it.
  void send(Port& to, ByteView datagram);
  void transmit(Port& to, ByteView datagram);  // as it is
  // A frame from a session that agreed to in-order delivery, with its
  // stamp: passed on once its flow's earlier frames have been.
  void takeOrdered(Port& from, Bytes&& datagram);
  void takeInOrder(Port& from, protocol::OrderStamp stamp, Bytes frameDatagram);
  // Passes on what the session's reorder buffer let go, and keeps the
  // counts and the hold timer up to date.
  void passReleased(Port& from, const protocol::ReorderCounters& before, std::size_t heldBefore);
  void passOnFrom(Port& from, const Bytes& frameDatagram);
  asio::awaitable<void> reorderLoop(std::shared_ptr<Port> port);
  void dropOversized(Port& to, std::size_t size);
  // Sends one frame's datagrams now, or queues them in the receiver's fair
  // queue, in the flow of `frame` from `fromId` (a port, or the relay's own answers).
  void sendFrame(Port& to, std::uint64_t fromId, ByteView frame, std::span<const Bytes> datagrams);
  // Brings the thread's queue gauges and drop counts up to date with `port`'s queue.
  void queueChanged(Port& port);
  void closePort(Port& port, std::uint32_t code, std::string_view reason);
  void removePort(Port& port, std::string_view why);

  asio::any_io_executor executor_;
  RelayConfig config_;
  Clock clock_;
  std::shared_ptr<Switchboard> board_;
  Registrar registrar_;
  std::unique_ptr<RelayStation> station_;  // with a DHCP server only
  const std::size_t index_;  // this thread's place in the group
  Forwarder forwarder_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Port>> ports_;  // this thread's sessions
  std::vector<Port*> registered_;  // this thread's flooding targets, in registration order
  RelaxedCounter oversizedDropped_;
  RelayCounters counters_;
  RelaxedCounter droppedBackedUp_;
  std::size_t queuedFrames_ = 0;  // over this thread's sessions
  std::size_t queuedBytes_ = 0;
  SendQueueGauges queueGauges_;
  RelaxedCounter dhcpAnswered_;
  RelaxedCounter arpAnswered_;
  std::shared_ptr<TapDevice> tap_;
  std::shared_ptr<NatPort> nat_;
  bool stopped_ = false;
  asio::steady_timer sweepTimer_;
  std::mt19937_64 flowSeeds_{std::random_device{}()};
  std::size_t orderHeld_ = 0;  // frames held over this thread's sessions
  std::vector<Bytes> released_;  // scratch: frames a reorder buffer let go
  asio::cancellation_signal acceptCancel_;
};

}  // namespace tolvane::relay
