#include "protocol/reassembler.h"

#include "common/logging.h"
#include "protocol/chunk_header.h"

namespace tolvane::protocol {

Reassembler::Reassembler(ReassemblyLimits limits) : limits_(limits) {}

std::optional<Bytes> Reassembler::acceptChunk(ByteView datagram) {
  const auto header = parseChunkHeader(datagram);
  if (!header) return std::nullopt;
  const auto [frameId, index, count] = *header;
  const ByteView payload = chunkPayload(datagram);

  // The entry exists even when this very chunk is then dropped: an id seen
  // once keeps its first chunk count until it completes, the session ends,
  // or the sender's ids come round to it again.
  auto entry = findOrCreate(frameId, count, ids_.place(frameId));
  PendingFrame& frame = entry->second;
  if (index >= frame.slots.size()) return std::nullopt;
  if (frame.filled[index]) return std::nullopt;
  if (!makeRoom(entry, payload.size())) {
    drop(entry);
    return std::nullopt;
  }

  frame.slots[index].assign(payload.begin(), payload.end());
  frame.filled[index] = true;
  frame.bytes += payload.size();
  pendingBytes_ += payload.size();
  ++frame.received;
  if (frame.received != frame.total) return std::nullopt;

  Bytes whole;
  whole.reserve(frame.bytes);
  for (const Bytes& slot : frame.slots) whole.insert(whole.end(), slot.begin(), slot.end());
  erase(entry);
  logging::client().info("[WebTransport] Reassembled {} byte frame from {} chunks", whole.size(), count);
  return whole;
}

Reassembler::Table::iterator Reassembler::findOrCreate(std::uint16_t frameId, std::uint8_t count,
                                                       std::uint64_t position) {
  if (auto found = pending_.find(frameId); found != pending_.end()) {
    if (found->second.position == position) return found;
    // Left incomplete a lap of ids ago: its chunks are not this frame's.
    drop(found);
  }
  while (!creationOrder_.empty() && pending_.size() >= limits_.maxPendingFrames) {
    drop(pending_.find(creationOrder_.front()));
  }
  auto [entry, inserted] = pending_.try_emplace(frameId);
  PendingFrame& frame = entry->second;
  frame.slots.resize(count);
  frame.total = count;
  frame.position = position;
  frame.age = creationOrder_.insert(creationOrder_.end(), frameId);
  return entry;
}

bool Reassembler::makeRoom(Table::iterator keep, std::size_t incoming) {
  if (incoming > limits_.maxPendingBytes) return false;
  auto oldest = creationOrder_.begin();
  while (pendingBytes_ + incoming > limits_.maxPendingBytes) {
    if (oldest == creationOrder_.end()) return false;  // `keep` alone is too large
    if (*oldest == keep->first) {
      ++oldest;
      continue;
    }
    auto victim = pending_.find(*oldest);
    ++oldest;
    drop(victim);
  }
  return true;
}

void Reassembler::drop(Table::iterator entry) {
  ++droppedFrames_;
  erase(entry);
}

void Reassembler::erase(Table::iterator entry) {
  pendingBytes_ -= entry->second.bytes;
  creationOrder_.erase(entry->second.age);
  pending_.erase(entry);
}

}  // namespace tolvane::protocol
