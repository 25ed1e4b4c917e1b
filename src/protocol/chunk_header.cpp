/*
 * Writes and reads the five-byte chunk header one byte at a time, so the layout does not depend on
 * the host's byte order: frame id 0x1234 travels as 0x12 then 0x34.
 */
#include "protocol/chunk_header.h"

#include "protocol/datagram.h"

namespace tolvane::protocol {

void encodeChunkHeader(const ChunkHeader& header, Bytes& out) {
  out.push_back(static_cast<std::uint8_t>(DatagramKind::Chunk));
  out.push_back(static_cast<std::uint8_t>(header.frameId >> 8));
  out.push_back(static_cast<std::uint8_t>(header.frameId & 0xFF));
  out.push_back(header.index);
  out.push_back(header.count);
}

Bytes encodeChunk(const ChunkHeader& header, ByteView payload) {
  Bytes out;
  out.reserve(kChunkHeaderSize + payload.size());
  encodeChunkHeader(header, out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<ChunkHeader> parseChunkHeader(ByteView datagram) {
  // Covers every read below, the last being datagram[4].
  if (datagram.size() < kChunkHeaderSize) return std::nullopt;
  return ChunkHeader{
      .frameId = static_cast<std::uint16_t>((datagram[1] << 8) | datagram[2]),
      .index = datagram[3],
      .count = datagram[4],
  };
}

}  // namespace tolvane::protocol
