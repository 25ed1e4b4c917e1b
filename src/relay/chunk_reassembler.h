#pragma once
// Rebuilds the chunked frames of one sending session, within fixed bounds.
//
// Unlike a client, the relay keeps only a few frames pending per session and
// drops the oldest when a bound is reached, so a sender that never finishes
// its frames cannot grow the relay's memory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "protocol/frame_id_sequence.h"
#include "protocol/reassembly_limits.h"

namespace tolvane::relay {

using protocol::ReassemblyLimits;

inline constexpr ReassemblyLimits kRelayReassemblyLimits{
    .maxPendingFrames = 32,
    // Payload bytes held by pending frames; at least one largest frame.
    .maxPendingBytes = 512 * 1024,
};

enum class ChunkResult {
  Completed,  // the frame is ready
  Pending,    // stored, more chunks needed
  Dropped,    // malformed, duplicate or oversized
};

class ChunkReassembler {
 public:
  explicit ChunkReassembler(ReassemblyLimits limits = kRelayReassemblyLimits);

  // Takes one whole Chunk datagram (kind byte included). On Completed,
  // `frameDatagram` holds the rebuilt frame as a Frame datagram (kind byte
  // then the frame), ready to be sent on unchanged.
  ChunkResult accept(Bytes&& datagram, Bytes& frameDatagram);

  std::size_t pendingFrames() const { return pending_.size(); }
  std::size_t pendingBytes() const { return pendingBytes_; }
  // Frames given up because a bound was reached.
  std::uint64_t evicted() const { return evicted_; }

 private:
  struct Pending {
    std::uint16_t id = 0;
    std::uint64_t position = 0;  // of its id, see FrameIdSequence
    std::uint8_t total = 0;
    std::uint8_t received = 0;
    std::size_t bytes = 0;
    std::vector<Bytes> slots;  // whole chunk datagrams, header included
  };

  void erase(std::size_t index);

  ReassemblyLimits limits_;
  protocol::FrameIdSequence ids_;
  std::vector<Pending> pending_;  // oldest first; short, so a linear search wins
  std::size_t pendingBytes_ = 0;
  std::uint64_t evicted_ = 0;
};

}  // namespace tolvane::relay
