#pragma once
// Which flow an Ethernet frame belongs to. Frames of one flow are kept in
// the order they were sent and share a fair queue's turn; frames of
// different flows never wait for each other. A flow is the 5-tuple of an
// IPv4 or IPv6 TCP or UDP packet; everything else (ARP, ICMP, fragments
// past the first, other protocols) is one flow per source MAC, so a ping
// is never held behind a transfer's hole.
#include <cstdint>

#include "common/bytes.h"

namespace tolvane::protocol {

using FlowKey = std::uint64_t;

// The frame's flow, mixed with `seed` (give each queue its own random seed
// so a guest cannot aim many flows at one bucket of another's). Never
// fails: a frame too short to read is the flow of whatever source MAC it
// has (or of none).
FlowKey flowOf(ByteView frame, std::uint64_t seed = 0);

}  // namespace tolvane::protocol
