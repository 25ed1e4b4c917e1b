#pragma once
// The datagram layer of the relay protocol: a kind byte, then a body.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"

namespace tolvane::protocol {

enum class DatagramKind : std::uint8_t { Control = 0x00, Frame = 0x01, Chunk = 0x02 };

// The kind byte of a datagram; nullopt for an empty datagram. Values beyond
// the known kinds are returned as they are so the caller can report them.
std::optional<std::uint8_t> datagramKind(ByteView datagram);

// A Frame datagram carrying one whole Ethernet frame.
Bytes encodeFrame(ByteView frame);

// A Control datagram carrying `text` as it is.
Bytes encodeControl(std::string_view text);

// Gives a Chunk datagram the frame id of the receiver it goes to: a chunked
// frame passed on to several receivers is split once, then each copy takes
// the id from its receiver's own counter. Precondition: a whole chunk header.
void stampFrameId(Bytes& chunk, std::uint16_t frameId);

// Control datagram announcing this client's MAC address.
Bytes encodeRegister(const std::array<std::uint8_t, 6>& mac);

// Control datagram keeping the session alive.
Bytes encodeHeartbeat();

struct AssignedInfo {
  bool isAssigned = false;
  std::optional<std::array<std::uint8_t, 4>> address;
};

// Reads the relay's answer to Register from a control body (the bytes after
// the kind byte).
AssignedInfo parseAssigned(ByteView body);

}  // namespace tolvane::protocol
