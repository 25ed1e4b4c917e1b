#pragma once
// Control texts clients send (the body of a Control datagram).
#include <cstddef>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "relay/addresses.h"

namespace tolvane::relay {

// Control texts longer than this are not parsed at all.
inline constexpr std::size_t kMaxControlTextSize = 4096;

enum class ControlType {
  Register,   // a well-formed Register with a six-byte MAC
  Heartbeat,  // {"type":"Heartbeat"}
  Other,      // a well-formed JSON object with some other (or no) "type"
  Malformed,  // not UTF-8, not JSON, not an object, too long, or a Register without a valid MAC
};

struct ControlMessage {
  ControlType type = ControlType::Malformed;
  MacAddress mac{};        // Register only
  std::string otherType;   // Other only; empty when there was no "type" string
};

// Parses the text as strict JSON (RFC 8259, white space anywhere between
// tokens). Unknown keys are ignored; duplicate keys make the text malformed
// so no two readers can disagree about it.
ControlMessage parseControl(ByteView body);

// {"type":"Assigned","ip":[a,b,c,d]}
std::string assignedText(const Ipv4Address& ip);

}  // namespace tolvane::relay
