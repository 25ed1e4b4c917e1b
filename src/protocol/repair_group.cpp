#include "protocol/repair_group.h"

#include "protocol/chunk_header.h"
#include "protocol/datagram.h"
#include "protocol/ordered_datagram.h"

namespace tolvane::protocol {

std::uint64_t repairGroupOf(ByteView datagram) {
  if (datagram.empty()) return 0;
  // An ordered chunk is a chunk with its stamp before the header.
  if (datagram[0] == kOrderedChunkKind && datagram.size() > kOrderStampSize) datagram = datagram.subspan(kOrderStampSize);
  else if (datagram[0] != static_cast<std::uint8_t>(DatagramKind::Chunk)) return 0;
  const auto header = parseChunkHeader(datagram);
  if (!header) return 0;
  return 1 + ((std::uint64_t{header->frameId} << 8) | header->count);
}

}  // namespace tolvane::protocol
