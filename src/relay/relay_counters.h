#pragma once
// What the relay counts for its metrics. Each forwarding thread has its own
// (it alone writes them); the metrics add them up.
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/relaxed_counter.h"

namespace tolvane::relay {

enum class DropReason : std::size_t {
  NotRegistered,  // from a session that has not registered
  TooShort,       // shorter than an Ethernet header
  TooLong,        // longer than a frame can be
  BackedUp,       // the receiver's link was full
  MacInUse,       // source MAC registered by another live session
  MacLimit,       // the session has learned as many MACs as it may
  BadChunk,       // malformed, duplicate or oversized chunk
  Overloaded,     // the receiver's forwarding thread had more waiting than it may hold
  Incomplete,     // a chunked frame given up unfinished to keep the sender's pending chunks bounded
  AddressInUse,   // ARP or IPv4 from an address another port holds
  RelayAddress,   // ARP or IPv4 from the DHCP server's or the gateway's address
  AddressLimit,   // from a new address while the relay holds as many claims as it may
  MacOnOtherPort, // source MAC learned on another port that is still heard from
  Count,
};

constexpr std::array<const char*, static_cast<std::size_t>(DropReason::Count)> kDropReasonNames{
    "not_registered", "too_short", "too_long", "backed_up", "mac_in_use", "mac_limit", "bad_chunk", "overloaded",
    "incomplete", "address_in_use", "relay_address", "address_limit", "mac_on_other_port"};

struct RelayCounters {
  RelaxedCounter registrations;           // sessions that registered (repeats not counted)
  RelaxedCounter registrationsRefused;    // Register of a MAC another live session holds
  RelaxedCounter sessionsRefusedFull;
  RelaxedCounter sessionsRefusedPerAddress;
  RelaxedCounter framesForwarded;  // frames handed to a receiving session (one per receiver)
  RelaxedCounter bytesForwarded;   // their Ethernet bytes
  std::array<RelaxedCounter, static_cast<std::size_t>(DropReason::Count)> dropped{};
  // In-order delivery per flow (the "order" extension), over the sessions that agreed to it.
  RelaxedCounter orderGapsPassedAfterHold;  // gaps given up on once their frames had waited the hold time
  RelaxedCounter orderGapsPassedForBound;   // gaps given up on to keep a session's held frames bounded
  RelaxedCounter orderDuplicatesDropped;    // frames whose sequence had been handed on, passed or held already
  RelaxedCounter orderHeldFrames;           // frames waiting behind a gap now (a gauge)

  void drop(DropReason reason) { ++dropped[static_cast<std::size_t>(reason)]; }
  std::uint64_t droppedFor(DropReason reason) const { return dropped[static_cast<std::size_t>(reason)]; }

  // Adds another thread's counts (for the metrics' totals).
  RelayCounters& operator+=(const RelayCounters& other) {
    registrations += other.registrations;
    registrationsRefused += other.registrationsRefused;
    sessionsRefusedFull += other.sessionsRefusedFull;
    sessionsRefusedPerAddress += other.sessionsRefusedPerAddress;
    framesForwarded += other.framesForwarded;
    bytesForwarded += other.bytesForwarded;
    for (std::size_t i = 0; i < dropped.size(); ++i) dropped[i] += other.dropped[i];
    orderGapsPassedAfterHold += other.orderGapsPassedAfterHold;
    orderGapsPassedForBound += other.orderGapsPassedForBound;
    orderDuplicatesDropped += other.orderDuplicatesDropped;
    orderHeldFrames += other.orderHeldFrames;
    return *this;
  }
};

// The per-receiver queues of one thread's sessions. Frames, bytes and drops
// follow every change; the oldest head's wait and the transports' queues
// are samples, taken at every sweep.
struct SendQueueGauges {
  RelaxedCounter frames;  // waiting now
  RelaxedCounter bytes;
  RelaxedCounter headSojournNs;       // the oldest head's wait over the thread's queues
  RelaxedCounter transportDatagrams;  // waiting in the sessions' transport queues
  RelaxedCounter trimmed;   // heads CoDel dropped: their flow stayed above the target
  RelaxedCounter stale;     // waited beyond the time bound
  RelaxedCounter overflow;  // the byte bound: the fattest flow's heads

  // Adds another thread's (for the metrics' totals); the wait is the longest.
  SendQueueGauges& operator+=(const SendQueueGauges& other) {
    frames += other.frames;
    bytes += other.bytes;
    if (other.headSojournNs > headSojournNs) headSojournNs = other.headSojournNs;
    transportDatagrams += other.transportDatagrams;
    trimmed += other.trimmed;
    stale += other.stale;
    overflow += other.overflow;
    return *this;
  }
};

}  // namespace tolvane::relay
