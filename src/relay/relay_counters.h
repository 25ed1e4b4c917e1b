#pragma once
// What the relay counts for its metrics. Plain counters: the relay runs on
// one executor.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tolvane::relay {

enum class DropReason : std::size_t {
  NotRegistered,  // from a session that has not registered
  TooShort,       // shorter than an Ethernet header
  TooLong,        // longer than a frame can be
  BackedUp,       // the receiver's link was full
  MacInUse,       // source MAC registered by another live session
  MacLimit,       // the session has learned as many MACs as it may
  BadChunk,       // malformed, duplicate or oversized chunk
  Count,
};

constexpr std::array<const char*, static_cast<std::size_t>(DropReason::Count)> kDropReasonNames{
    "not_registered", "too_short", "too_long", "backed_up", "mac_in_use", "mac_limit", "bad_chunk"};

struct RelayCounters {
  std::uint64_t registrations = 0;           // sessions that registered (repeats not counted)
  std::uint64_t registrationsRefused = 0;    // Register of a MAC another live session holds
  std::uint64_t sessionsRefusedFull = 0;
  std::uint64_t sessionsRefusedPerAddress = 0;
  std::uint64_t framesForwarded = 0;  // frames handed to a receiving session (one per receiver)
  std::uint64_t bytesForwarded = 0;   // their Ethernet bytes
  std::array<std::uint64_t, static_cast<std::size_t>(DropReason::Count)> dropped{};

  void drop(DropReason reason) { ++dropped[static_cast<std::size_t>(reason)]; }
  std::uint64_t droppedFor(DropReason reason) const { return dropped[static_cast<std::size_t>(reason)]; }
};

}  // namespace tolvane::relay
