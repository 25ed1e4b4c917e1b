#include "transport/quic/cid_steering.h"

namespace tolvane::transport::quic {
namespace {
constexpr std::uint8_t kLongHeaderBit = 0x80;
// Long header: flags, 4 bytes of version, the ID's length, the ID.
constexpr std::size_t kLongIdLength = 5;
constexpr std::size_t kLongIdStart = 6;
// Short header: flags, then our ID (whose length we know).
constexpr std::size_t kShortIdStart = 1;
constexpr std::uint32_t kNoSocket = 0xFFFFFFFF;
}  // namespace

std::optional<std::size_t> steeredThread(const std::uint8_t* packet, std::size_t size, std::size_t threads) {
  if (threads == 0 || size == 0) return std::nullopt;
  std::size_t at = kShortIdStart;
  if (packet[0] & kLongHeaderBit) {
    if (size <= kLongIdLength || packet[kLongIdLength] == 0) return std::nullopt;
    at = kLongIdStart;
  }
  if (size <= at) return std::nullopt;
  return packet[at] % threads;
}

void steerConnectionId(std::uint8_t* cid, std::size_t length, std::size_t thread, std::size_t threads) {
  if (length == 0 || threads <= 1) return;
  // Keep as much of the random byte as the rule allows.
  unsigned value = cid[0] - cid[0] % threads + thread;
  if (value > 0xFF) value -= threads;
  cid[0] = static_cast<std::uint8_t>(value);
}

std::vector<sock_filter> steeringProgram(std::size_t threads) {
  const auto n = static_cast<std::uint32_t>(threads);
  // Offsets are within the UDP payload: the kernel runs the program past the UDP header.
  return {
      /* 0 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kLongHeaderBit, 0, 4),
      /* 2 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kLongIdLength),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 0),
      /* 4 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kLongIdStart),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      /* 6 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kShortIdStart),
      /* 7 */ BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, n),
      /* 8 */ BPF_STMT(BPF_RET | BPF_A, 0),
      /* 9 */ BPF_STMT(BPF_RET | BPF_K, kNoSocket),
  };
}

}  // namespace tolvane::transport::quic
