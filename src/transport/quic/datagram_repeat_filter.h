#pragma once
// Drops the second copy of a datagram the peer repaired needlessly.
//
// QUIC declares a packet lost once later ones are acknowledged before it,
// and a sender that repairs datagrams then sends the datagram again. When
// the packet was only late, both copies arrive. DATAGRAM frames carry no
// identity of their own, so a datagram is known by its bytes; but two
// identical datagrams are a repair only if one of them came in a late packet
// (numbered below the largest received before it): the first copy's packet
// was overtaken, or it would not have been declared lost. Identical
// datagrams that all arrive in order are the sender's own and all delivered.
//
// Which packet a datagram came in is known only once the packet has been
// read (its number is committed after its frames), so a datagram that
// matches an earlier one that came in order waits for its packet's verdict:
// undecided() until packetRead(). Memory is fixed: the last kEntries
// datagrams, in sets of kWays, younger than the window, and none while
// nothing has arrived for a window.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"

namespace tolvane::transport::quic {

class DatagramRepeatFilter {
 public:
  using Time = std::chrono::nanoseconds;
  static constexpr std::size_t kWays = 8;
  static constexpr std::size_t kSets = 128;
  static constexpr std::size_t kEntries = kWays * kSets;
  // A connection that receives a datagram now and then (a heartbeat) needs
  // only a few sets; the table grows to kSets once it would otherwise
  // forget a datagram younger than the window.
  static constexpr std::size_t kFewSets = 4;

  enum class Arrival {
    New,        // deliver it
    Repeat,     // an identical datagram came late within the window: drop it
    Undecided,  // identical to one that came in order: a repeat only if its packet is late
  };

  // A datagram of the packet being read, arriving at `now`; datagrams
  // identical to it are repeats while they arrive within `window` of it.
  Arrival arrived(ByteView datagram, Time now, Time window);
  // The packet whose datagrams arrived() since the last call has been read:
  // `late` when a packet with a higher number had come before it. The
  // verdict for its undecided datagrams: true when they are repeats.
  bool packetRead(bool late);
  // Frees the table once nothing has arrived for `window`: every entry is
  // then too old to match, and an idle connection should not hold it.
  void releaseIfIdle(Time now, Time window);
  std::size_t tableBytes() const { return sets_.capacity() * sizeof(Set); }

  std::uint64_t repeatsDropped() const { return repeatsDropped_; }

 private:
  struct Entry {
    std::uint64_t tag = 0;  // the hash with its lowest bit replaced by "came late"; 0: empty
    Time at{};
  };
  struct Set {
    std::array<Entry, kWays> ways;
  };

  static std::uint64_t hash(ByteView datagram);
  // From the high bits: the lowest is the "came late" flag.
  std::size_t setOf(std::uint64_t h) const { return static_cast<std::size_t>(h >> 32) % sets_.size(); }
  void grow();

  std::vector<Set> sets_;  // none until a datagram arrives, and again after a quiet spell
  Time lastArrival_{};
  // Datagrams recorded for the packet being read, to mark late once it is
  // (a packet rarely carries more than one or two of ours).
  static constexpr std::size_t kPerPacket = 16;
  std::array<std::uint64_t, kPerPacket> current_{};
  std::size_t currentCount_ = 0;
  std::size_t undecided_ = 0;
  std::uint64_t repeatsDropped_ = 0;
};

}  // namespace tolvane::transport::quic
