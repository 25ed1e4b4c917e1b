#include "relay/chunk_reassembler.h"

#include <algorithm>
#include <cstring>

#include "protocol/chunk_header.h"
#include "protocol/chunking.h"
#include "protocol/datagram.h"

namespace tolvane::relay {

ChunkReassembler::ChunkReassembler(ReassemblyLimits limits) : limits_(limits) {
  limits_.maxPendingFrames = std::max<std::size_t>(limits_.maxPendingFrames, 1);
  limits_.maxPendingBytes = std::max(limits_.maxPendingBytes, protocol::kMaxFrameSize);
}

void ChunkReassembler::erase(std::size_t index) {
  pendingBytes_ -= pending_[index].bytes;
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

ChunkResult ChunkReassembler::accept(Bytes&& datagram, Bytes& frameDatagram) {
  using protocol::kChunkHeaderSize;
  const auto header = protocol::parseChunkHeader(datagram);
  if (!header) return ChunkResult::Dropped;
  const auto [id, index, count] = *header;
  const std::size_t payload = datagram.size() - kChunkHeaderSize;
  // Such a chunk can never belong to a complete frame; keep no entry for it.
  if (count == 0 || index >= count) return ChunkResult::Dropped;

  std::size_t at = pending_.size();
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].id == id) {
      at = i;
      break;
    }
  }
  // A different count under a known id means the sender is confused, and an
  // entry from a lap of ids ago belongs to another frame: either way the old
  // entry can no longer complete correctly.
  const std::uint64_t position = ids_.place(id);
  if (at != pending_.size() && (pending_[at].total != count || pending_[at].position != position)) {
    erase(at);
    at = pending_.size();
  }
  if (at == pending_.size()) {
    if (pending_.size() >= limits_.maxPendingFrames) {
      erase(0);
      ++evicted_;
    }
    Pending entry;
    entry.id = id;
    entry.position = position;
    entry.total = count;
    entry.slots.resize(count);
    pending_.push_back(std::move(entry));
    at = pending_.size() - 1;
  }

  Pending& entry = pending_[at];
  if (!entry.slots[index].empty()) return ChunkResult::Dropped;
  if (entry.bytes + payload > protocol::kMaxFrameSize) {
    // Could not be split again towards the receivers.
    erase(at);
    return ChunkResult::Dropped;
  }
  entry.bytes += payload;
  pendingBytes_ += payload;
  entry.slots[index] = std::move(datagram);
  ++entry.received;

  if (entry.received == entry.total) {
    frameDatagram.resize(1 + entry.bytes);
    frameDatagram[0] = static_cast<std::uint8_t>(protocol::DatagramKind::Frame);
    std::size_t offset = 1;
    for (const Bytes& slot : entry.slots) {
      const std::size_t n = slot.size() - kChunkHeaderSize;
      if (n > 0) std::memcpy(frameDatagram.data() + offset, slot.data() + kChunkHeaderSize, n);
      offset += n;
    }
    erase(at);
    return ChunkResult::Completed;
  }

  // The entry just extended fits on its own (maxPendingBytes >= kMaxFrameSize).
  while (pendingBytes_ > limits_.maxPendingBytes && pending_.size() > 1) {
    const std::size_t victim = at == 0 ? 1 : 0;
    erase(victim);
    ++evicted_;
    if (victim < at) --at;
  }
  return ChunkResult::Pending;
}

}  // namespace tolvane::relay
