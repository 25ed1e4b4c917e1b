#pragma once
// Byte strings as tests spell them: text as its bytes, and the datagrams of
// the link protocol's control channel.
#include <string_view>

#include "common/bytes.h"

namespace tolvane::testing {

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A Control datagram: the kind byte 0x00, then the message text.
inline Bytes controlDatagram(std::string_view text) {
  Bytes datagram{0x00};
  datagram.insert(datagram.end(), text.begin(), text.end());
  return datagram;
}

}  // namespace tolvane::testing
