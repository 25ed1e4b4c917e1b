#pragma once
// The datagram layer of the relay protocol: a kind byte, then a body.
#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace tolvane::protocol {

enum class DatagramKind : std::uint8_t { Control = 0x00, Frame = 0x01, Chunk = 0x02 };

// The kind byte of a datagram; nullopt for an empty datagram. Values beyond
// the known kinds are returned as they are so the caller can report them.
std::optional<std::uint8_t> datagramKind(ByteView datagram);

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
