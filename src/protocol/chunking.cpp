#include "protocol/chunking.h"

#include <algorithm>

#include "common/logging.h"
#include "protocol/datagram.h"

namespace tolvane::protocol {

std::vector<Bytes> splitFrame(ByteView frame, std::uint16_t& chunkCounter) {
  std::vector<Bytes> datagrams;
  const std::size_t length = frame.size();
  if (length <= kWholeFrameLimit) {
    datagrams.push_back(encodeFrame(frame));
    return datagrams;
  }

  const std::uint16_t id = chunkCounter;
  chunkCounter = static_cast<std::uint16_t>(id + 1);
  const std::size_t count = (length + kChunkPayloadSize - 1) / kChunkPayloadSize;
  datagrams.reserve(count);
  for (std::size_t index = 0, offset = 0; index < count; ++index) {
    const std::size_t payload = std::min(kChunkPayloadSize, length - offset);
    Bytes& chunk = datagrams.emplace_back();
    chunk.reserve(kChunkHeaderSize + payload);
    encodeChunkHeader({.frameId = id, .index = static_cast<std::uint8_t>(index), .count = static_cast<std::uint8_t>(count)},
                      chunk);
    const auto first = frame.begin() + static_cast<std::ptrdiff_t>(offset);
    chunk.insert(chunk.end(), first, first + static_cast<std::ptrdiff_t>(payload));
    offset += payload;
  }
  logging::client().info("[WebTransport] Sending {} bytes in {} chunks", length, count);
  return datagrams;
}

}  // namespace tolvane::protocol
