#pragma once
// The relay's DHCP server as a station of its own on the segment: it has
// the server identifier address and a MAC that no port may use, so that a
// client renewing its lease at T1 (RFC 2131 4.4.5), which ARPs for the
// server and then sends its REQUEST by unicast, is heard.
//
// Decides which frames are the server's; the relay answers them and
// switches the rest as before.
#include <cstdint>

#include "common/bytes.h"
#include "relay/dhcp_responder.h"

namespace tolvane::relay {

enum class ServerTraffic : std::uint8_t {
  None,        // not the server's: switched as any frame
  Dhcp,        // for a DHCP server: broadcast, or sent to the server's address
  ArpRequest,  // who-has for the server's address, broadcast or to its MAC
  Absorbed,    // anything else sent to the server's MAC: nobody else may have it, and it serves nothing more
};

ServerTraffic serverTraffic(ByteView frame, const DhcpSettings& settings);

}  // namespace tolvane::relay
