#include "relay/forwarder.h"

#include <asio/post.hpp>
#include <algorithm>
#include <mutex>
#include <utility>

#include "relay/address_guard.h"

namespace tolvane::relay {

Forwarder::Forwarder(Switchboard& board, std::size_t index, asio::any_io_executor executor, ForwarderSettings settings)
    : board_(board),
      index_(index),
      executor_(std::move(executor)),
      settings_(std::move(settings)),
      inbox_(settings_.mailboxFrames, settings_.mailboxBytes) {}

void Forwarder::join(const std::vector<Forwarder*>& group) {
  for (Forwarder* each : group) {
    each->group_ = group;
    each->outboxes_.resize(group.size());
  }
}

Route Forwarder::route(std::uint64_t fromId, ByteView frame, bool learnSource, bool bounded, TimePoint now) {
  Route where;
  const std::uint8_t* destination = frame.data();
  const std::uint8_t* source = frame.data() + 6;
  const auto drop = [&where](std::optional<DropReason> reason) {
    where.kind = Route::Kind::Drop;
    where.dropped = reason;
    return where;
  };
  const std::lock_guard lock(board_.mutex);
  if (fromId == kTapPortId) board_.tapLastHeard = now;
  if (learnSource && !isGroupAddress(source)) {
    MacAddress mac;
    std::copy_n(source, 6, mac.begin());
    if (settings_.sourceGuard) {
      // One frame does not move a MAC from a port that is still there:
      // it takes that port's silence (or its end).
      const auto owner = board_.macs.lookup(macKey(mac));
      if (owner && *owner != fromId && !board_.macs.holder(macKey(mac)) && !silentPort(*owner, now))
        return drop(DropReason::MacOnOtherPort);
    }
    switch (board_.macs.learn(macKey(mac), fromId, bounded)) {
      case MacTable::Learned::Yes: break;
      case MacTable::Learned::HeldByOther: return drop(DropReason::MacInUse);
      case MacTable::Learned::SessionFull: return drop(DropReason::MacLimit);
    }
  }
  if (learnSource && settings_.sourceGuard) {
    if (auto refused = guardAddress(fromId, frame, bounded, now)) return drop(refused);
  }
  if (isGroupAddress(destination)) return where;  // a flood
  MacAddress mac;
  std::copy_n(destination, 6, mac.begin());
  const auto port = board_.macs.lookup(macKey(mac));
  if (!port) return where;  // unknown: a flood
  if (*port == fromId) return drop(std::nullopt);
  if (*port == kTapPortId || *port == kNatPortId) {
    where.kind = *port == kTapPortId ? Route::Kind::Tap : Route::Kind::Nat;
    where.thread = 0;
    return where;
  }
  if (auto found = board_.ports.find(*port); found != board_.ports.end()) {
    where.kind = Route::Kind::Session;
    where.toId = *port;
    where.thread = found->second.thread;
  }
  return where;
}

std::optional<DropReason> Forwarder::guardAddress(std::uint64_t fromId, ByteView frame, bool bounded, TimePoint now) {
  // The NAT port speaks for every address outside the segment: none of
  // them is a claim.
  if (fromId == kNatPortId) return std::nullopt;
  const auto address = claimedAddress(frame);
  if (!address) return std::nullopt;
  // The host behind the TAP port may well be the gateway, or hold the
  // server's address (then the relay leaves ARP for it to the host).
  if (fromId != kTapPortId && isRelayAddress(*address)) return DropReason::RelayAddress;
  const auto holder = board_.addresses.holder(*address);
  if (holder && holder->port != fromId && (holder->assigned || !silentPort(holder->port, now)))
    return DropReason::AddressInUse;
  if (board_.addresses.claim(*address, fromId, bounded) == AddressGuard::Claimed::Full && bounded)
    return DropReason::AddressLimit;  // the TAP port's network goes on unrecorded
  return std::nullopt;
}

bool Forwarder::silentPort(std::uint64_t id, TimePoint now) const {
  if (id == kTapPortId) return now - board_.tapLastHeard >= settings_.holdWhileHeard;
  if (id == kNatPortId) return false;  // the gateway is always there
  auto found = board_.ports.find(id);
  return found == board_.ports.end() || now - found->second.lastHeard >= settings_.holdWhileHeard;
}

bool Forwarder::isRelayAddress(const Ipv4Address& address) const {
  return std::find(settings_.relayAddresses.begin(), settings_.relayAddresses.end(), address) !=
         settings_.relayAddresses.end();
}

void Forwarder::pass(std::uint64_t fromId, const Route& where, const Bytes& frameDatagram, FrameSink& sink) {
  switch (where.kind) {
    case Route::Kind::Drop: return;
    case Route::Kind::Tap:
      if (index_ == 0) {
        sink.toTap(ByteView(frameDatagram).subspan(1));
      } else {
        handOver(0, HandedFrame{HandedFrame::To::Tap, fromId, 0, std::make_shared<const Bytes>(frameDatagram)});
      }
      return;
    case Route::Kind::Nat:
      if (index_ == 0) {
        sink.toNat(ByteView(frameDatagram).subspan(1));
      } else {
        handOver(0, HandedFrame{HandedFrame::To::Nat, fromId, 0, std::make_shared<const Bytes>(frameDatagram)});
      }
      return;
    case Route::Kind::Session:
      if (where.thread == index_) {
        sink.toSession(where.toId, fromId, frameDatagram);
      } else {
        handOver(where.thread,
                 HandedFrame{HandedFrame::To::Session, fromId, where.toId, std::make_shared<const Bytes>(frameDatagram)});
      }
      return;
    case Route::Kind::Flood: {
      // Every other thread floods to its own sessions: one hand-over each.
      std::shared_ptr<const Bytes> shared;
      for (std::size_t thread = 0; thread < group_.size(); ++thread) {
        if (thread == index_) continue;
        if (!shared) shared = std::make_shared<const Bytes>(frameDatagram);
        handOver(thread, HandedFrame{HandedFrame::To::Flood, fromId, 0, shared});
      }
      sink.toAll(fromId, frameDatagram);
      return;
    }
  }
}

void Forwarder::handOver(std::size_t thread, HandedFrame frame) {
  outboxes_[thread].push_back(std::move(frame));
  if (flushPosted_) return;
  flushPosted_ = true;
  asio::post(executor_, [this, weak = sink_] {
    if (auto sink = weak.lock()) flush(*sink);
  });
}

void Forwarder::flush(FrameSink& sink) {
  flushPosted_ = false;
  for (std::size_t thread = 0; thread < outboxes_.size(); ++thread) {
    if (outboxes_[thread].empty()) continue;
    Forwarder& receiver = *group_[thread];
    const auto pushed =
        receiver.inbox_.push(outboxes_[thread], [](const HandedFrame& frame) { return frame.frameDatagram->size(); });
    // The receiving thread is behind: whole frames are shed here, counted,
    // rather than datagrams fall at random out of socket buffers.
    if (pushed.refused > 0) sink.shed(thread, pushed.refused);
    if (pushed.wake) receiver.wake();
  }
}

// Runs on another thread: the receiver's own forwarder takes its mailbox on its own executor.
void Forwarder::wake() {
  asio::post(executor_, [this, weak = sink_] {
    if (auto sink = weak.lock()) takeHanded(*sink);
  });
}

void Forwarder::takeHanded(FrameSink& sink) {
  inbox_.takeAll(handedScratch_);
  for (const HandedFrame& frame : handedScratch_) {
    if (sink.stopped()) break;
    switch (frame.to) {
      case HandedFrame::To::Session: sink.toSession(frame.toId, frame.fromId, *frame.frameDatagram); break;
      case HandedFrame::To::Tap: sink.toTap(ByteView(*frame.frameDatagram).subspan(1)); break;
      case HandedFrame::To::Nat: sink.toNat(ByteView(*frame.frameDatagram).subspan(1)); break;
      case HandedFrame::To::Flood: sink.toAll(frame.fromId, *frame.frameDatagram); break;
    }
  }
  handedScratch_.clear();
}

}  // namespace tolvane::relay
