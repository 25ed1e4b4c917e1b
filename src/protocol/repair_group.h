#pragma once
// Which datagrams the transport should treat as one when it repairs losses:
// the chunks of one frame are worth nothing without each other, so once one
// is lost beyond repair, repairing the others only spends the path's room.
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "transport/webtransport.h"

namespace tolvane::protocol {

// Non-zero for a Chunk datagram, ordered or not (its frame id and chunk count), zero for
// everything else. Frame ids wrap after 65,536 chunked frames, long after
// a repair deadline of a few round trips.
std::uint64_t repairGroupOf(ByteView datagram);

// Sends `datagram` with its repair group.
inline std::optional<transport::SendError> sendRepairable(transport::DatagramSession& session, ByteView datagram) {
  return session.sendGroupedDatagram(datagram, repairGroupOf(datagram));
}

}  // namespace tolvane::protocol
