#pragma once
// The header that opens every Chunk datagram: the kind byte, a 16-bit frame
// id (big-endian), the chunk's index and the frame's chunk count.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace tolvane::protocol {

inline constexpr std::size_t kChunkHeaderSize = 5;

struct ChunkHeader {
  std::uint16_t frameId = 0;
  std::uint8_t index = 0;
  std::uint8_t count = 0;
};

// Appends the kind byte and the header to `out`; the payload follows.
void encodeChunkHeader(const ChunkHeader& header, Bytes& out);

// A Chunk datagram with this header and payload.
Bytes encodeChunk(const ChunkHeader& header, ByteView payload);

// Reads the header of a whole Chunk datagram (kind byte included); nullopt
// when it is too short to hold one. The kind byte and the index/count values
// are not judged here: each reassembler has its own rules for those.
std::optional<ChunkHeader> parseChunkHeader(ByteView datagram);

// The bytes after the header. Precondition: datagram.size() >= kChunkHeaderSize.
inline ByteView chunkPayload(ByteView datagram) { return datagram.subspan(kChunkHeaderSize); }

}  // namespace tolvane::protocol
