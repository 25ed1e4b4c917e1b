#pragma once
// Which of a server's forwarding threads owns a packet. Every connection ID
// the server chooses carries its thread in its first byte (that byte modulo
// the number of threads); a client's first Initial, whose destination ID
// the client picked at random, goes by the same rule, so its handshake stays
// on one thread until the server's own IDs take over. The kernel applies
// the rule as a classic BPF program on the SO_REUSEPORT group; the threads
// apply it again in software, so a packet the kernel placed elsewhere (no
// BPF, a changed group) is handed to its owner instead of being taken for
// an unknown connection.
#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvane::transport::quic {

// The thread for a QUIC packet of `size` bytes among `threads`; nullopt
// when it has no destination connection ID to go by (then any thread may
// take it).
std::optional<std::size_t> steeredThread(const std::uint8_t* packet, std::size_t size, std::size_t threads);

// Sets the first byte of a (random) connection ID so that packets to it
// steer to `thread`; the other bytes stay as they are.
void steerConnectionId(std::uint8_t* cid, std::size_t length, std::size_t thread, std::size_t threads);

// steeredThread() as a program for SO_ATTACH_REUSEPORT_CBPF: it returns
// the socket's index in the group, or an index past the group's end (the
// kernel then picks by address hash) where there is no ID to go by.
std::vector<sock_filter> steeringProgram(std::size_t threads);

}  // namespace tolvane::transport::quic
