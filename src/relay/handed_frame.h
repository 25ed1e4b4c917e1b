#pragma once
// A frame one forwarding thread hands to another: for one of its sessions,
// for the TAP or NAT port, or for every registered session it has (a flood). The
// bytes are shared, so a flood to several threads is not copied per thread.
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace tolvane::relay {

struct HandedFrame {
  enum class To : std::uint8_t { Session, Tap, Nat, Flood };
  To to = To::Session;
  std::uint64_t fromId = 0;  // the port it came in on
  std::uint64_t toId = 0;    // for To::Session
  std::shared_ptr<const Bytes> frameDatagram;  // the Frame datagram: kind byte, then the frame
};

}  // namespace tolvane::relay
