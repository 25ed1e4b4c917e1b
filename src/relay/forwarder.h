#pragma once
// The switching of one forwarding thread: where a frame goes (learning its
// source on the way, under the switchboard's lock), and the mailboxes that
// carry frames to the other threads.
//
// It knows the relay only as a sink for the frames that stay on this
// thread, so routing is tested without sessions. A frame for another
// thread collects in that thread's outbox during this executor turn and
// goes over in one batch: one lock and at most one wake-up per thread;
// there the other thread's forwarder passes it to its own sink.
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/hand_over_queue.h"
#include "relay/addresses.h"
#include "relay/handed_frame.h"
#include "relay/relay_counters.h"
#include "relay/switchboard.h"

namespace tolvane::relay {

// The TAP device's port in the MAC table; sessions count from 1.
inline constexpr std::uint64_t kTapPortId = 0;
// The NAT port's, out of the sessions' reach (the relay's own answers use the largest id).
inline constexpr std::uint64_t kNatPortId = std::numeric_limits<std::uint64_t>::max() - 1;

// Where frames that stay on a thread go: the relay implements it.
class FrameSink {
 public:
  // To this thread's session `toId`, if it is still here.
  virtual void toSession(std::uint64_t toId, std::uint64_t fromId, const Bytes& frameDatagram) = 0;
  // To every registered session of this thread but the sender's (and to
  // the TAP and NAT ports, on the thread that has them).
  virtual void toAll(std::uint64_t fromId, const Bytes& frameDatagram) = 0;
  virtual void toTap(ByteView frame) = 0;
  virtual void toNat(ByteView frame) = 0;
  // `frames` for `thread` refused: it has too many waiting already.
  virtual void shed(std::size_t thread, std::size_t frames) = 0;
  // Frames handed over after this are not passed on.
  virtual bool stopped() const = 0;

 protected:
  ~FrameSink() = default;
};

// Where the switch sends a frame, decided under the board's lock.
struct Route {
  enum class Kind : std::uint8_t { Drop, Session, Tap, Nat, Flood } kind = Kind::Flood;
  std::uint64_t toId = 0;
  std::size_t thread = 0;
  std::optional<DropReason> dropped{};  // why the source could not be learned
};

struct ForwarderSettings {
  // On: a learned MAC moves to another port only once its port has been
  // silent for `holdWhileHeard`, and ARP and IPv4 from an address another
  // port holds, or from one of `relayAddresses`, are dropped.
  bool sourceGuard = true;
  std::chrono::seconds holdWhileHeard{30};
  std::vector<Ipv4Address> relayAddresses{};  // the relay's own station's and the gateway's
  // Frames (and their bytes) waiting for one thread from the others.
  std::size_t mailboxFrames = 8192;
  std::size_t mailboxBytes = 16 << 20;
};

class Forwarder {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Forwarder(Switchboard& board, std::size_t index, asio::any_io_executor executor, ForwarderSettings settings);

  // Before any frame: the sink of this thread (the forwarder lives as long as it).
  void bind(std::weak_ptr<FrameSink> sink) { sink_ = std::move(sink); }
  // Every thread's forwarder, by index; before any frame.
  static void join(const std::vector<Forwarder*>& group);

  // Learning and lookup under one hold of the lock: one per frame.
  // `bounded` false: a port that stands for a whole network (the TAP
  // device) is held only by the tables' capacity.
  Route route(std::uint64_t fromId, ByteView frame, bool learnSource, bool bounded, TimePoint now);
  // Passes a routed frame on: to `sink` when it stays on this thread, else
  // into the receiving thread's mailbox. Precondition: not a drop.
  void pass(std::uint64_t fromId, const Route& where, const Bytes& frameDatagram, FrameSink& sink);

 private:
  std::optional<DropReason> guardAddress(std::uint64_t fromId, ByteView frame, bool bounded, TimePoint now);
  bool silentPort(std::uint64_t id, TimePoint now) const;
  bool isRelayAddress(const Ipv4Address& address) const;
  void handOver(std::size_t thread, HandedFrame frame);
  void flush(FrameSink& sink);
  void takeHanded(FrameSink& sink);
  void wake();

  Switchboard& board_;
  const std::size_t index_;
  asio::any_io_executor executor_;
  ForwarderSettings settings_;
  std::weak_ptr<FrameSink> sink_;
  std::vector<Forwarder*> group_;  // every thread's, by index
  HandOverQueue<HandedFrame> inbox_;
  std::vector<std::vector<HandedFrame>> outboxes_;  // per thread, handed over once per turn
  bool flushPosted_ = false;
  std::vector<HandedFrame> handedScratch_;
};

}  // namespace tolvane::relay
