#pragma once
// Rebuilds chunked frames from Chunk datagrams, for one session.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "protocol/frame_id_sequence.h"
#include "protocol/reassembly_limits.h"

namespace tolvane::protocol {

// What a relay can make one session hold in incomplete frames. Well above
// the largest frame of this protocol (255 chunks of 900 bytes), so only
// junk or a flood of abandoned frames ever reaches them.
inline constexpr ReassemblyLimits kClientReassemblyLimits{
    .maxPendingFrames = 1024,
    .maxPendingBytes = 16 * 1024 * 1024,
};

class Reassembler {
 public:
  explicit Reassembler(ReassemblyLimits limits = kClientReassemblyLimits);

  // Takes one whole Chunk datagram (kind byte included) and returns the
  // frame it completes, if any; malformed chunks are dropped silently.
  std::optional<Bytes> acceptChunk(ByteView datagram);

  std::size_t pendingFrames() const { return pending_.size(); }
  std::size_t pendingBytes() const { return pendingBytes_; }
  // Incomplete frames given up so far to stay within the limits.
  std::uint64_t droppedFrames() const { return droppedFrames_; }

 private:
  struct PendingFrame {
    std::vector<Bytes> slots;
    std::bitset<256> filled;
    std::uint8_t total = 0;
    std::uint8_t received = 0;
    std::size_t bytes = 0;
    std::uint64_t position = 0;              // of its frame id, see FrameIdSequence
    std::list<std::uint16_t>::iterator age;  // position in creationOrder_
  };
  using Table = std::unordered_map<std::uint16_t, PendingFrame>;

  Table::iterator findOrCreate(std::uint16_t frameId, std::uint8_t count, std::uint64_t position);
  void erase(Table::iterator entry);
  void drop(Table::iterator entry);  // erase, counted as given up
  // Drops the oldest entries other than `keep` until `incoming` more bytes fit.
  bool makeRoom(Table::iterator keep, std::size_t incoming);

  ReassemblyLimits limits_;
  FrameIdSequence ids_;
  Table pending_;
  std::list<std::uint16_t> creationOrder_;  // oldest first
  std::size_t pendingBytes_ = 0;
  std::uint64_t droppedFrames_ = 0;
};

}  // namespace tolvane::protocol
