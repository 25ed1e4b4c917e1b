#pragma once
// Frames larger than one datagram travel as numbered chunks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "protocol/chunk_header.h"

namespace tolvane::protocol {

inline constexpr std::size_t kWholeFrameLimit = 950;
inline constexpr std::size_t kChunkPayloadSize = 900;
inline constexpr std::size_t kMaxChunks = 255;
// The one-byte index and count fields cannot describe longer frames.
inline constexpr std::size_t kMaxFrameSize = kMaxChunks * kChunkPayloadSize;  // 229,500

// One Frame datagram for frames up to kWholeFrameLimit bytes, Chunk
// datagrams otherwise (taking and advancing `chunkCounter`). Precondition:
// frame.size() <= kMaxFrameSize.
std::vector<Bytes> splitFrame(ByteView frame, std::uint16_t& chunkCounter);

}  // namespace tolvane::protocol
