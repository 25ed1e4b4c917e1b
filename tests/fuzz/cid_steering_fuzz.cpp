// Connection-ID steering (src/transport/quic/cid_steering.h): any packet,
// any number of threads. The thread the software rule names is in range and
// is the one the kernel's BPF program picks (run here by a small classic-BPF
// interpreter); where the rule names none, the program picks none either
// (an index past the group, or a load past the packet's end, which the
// kernel treats the same). An ID steered to a thread steers there, in a
// short header as in a long one, and only its first byte changes.
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "transport/quic/cid_steering.h"

using namespace tolvane::transport::quic;

namespace {

// The result of `program` on `packet`, or nullopt where the kernel would
// abort it (a load past the end). Only the instructions a steering program
// may use are known; any other is a finding.
std::optional<std::uint32_t> runBpf(const std::vector<sock_filter>& program, const std::uint8_t* packet,
                                    std::size_t size) {
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& insn = program[pc];
    switch (insn.code) {
      case BPF_LD | BPF_B | BPF_ABS:
        if (insn.k >= size) return std::nullopt;
        a = packet[insn.k];
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & insn.k) ? insn.jt : insn.jf;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += (a == insn.k) ? insn.jt : insn.jf;
        break;
      case BPF_JMP | BPF_JA:
        pc += insn.k;
        break;
      case BPF_ALU | BPF_MOD | BPF_K:
        FUZZ_CHECK(insn.k != 0);
        a %= insn.k;
        break;
      case BPF_RET | BPF_A:
        return a;
      case BPF_RET | BPF_K:
        return insn.k;
      default:
        FUZZ_CHECK(!"instruction outside the steering program's set");
    }
  }
  FUZZ_CHECK(!"program ran off its end");
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t threads = 1 + data[0] % 64;
  const std::uint8_t* packet = data + 1;
  const std::size_t length = size - 1;
  // A copy, so that reading past the end is the sanitizer's to find.
  std::vector<std::uint8_t> copy(packet, packet + length);

  const auto thread = steeredThread(copy.data(), copy.size(), threads);
  const auto program = steeringProgram(threads);
  FUZZ_CHECK(program.size() <= BPF_MAXINSNS);
  const auto picked = runBpf(program, copy.data(), copy.size());
  if (thread) {
    FUZZ_CHECK(*thread < threads);
    FUZZ_CHECK(picked && *picked == *thread);
  } else {
    FUZZ_CHECK(!picked || *picked >= threads);
  }

  // Steer the packet's bytes as a connection ID (up to 20) to a thread.
  const std::size_t cidLength = std::min<std::size_t>(length, 20);
  if (cidLength == 0 || threads < 2) return 0;
  const std::size_t to = data[1] % threads;
  std::vector<std::uint8_t> cid(packet, packet + cidLength);
  steerConnectionId(cid.data(), cid.size(), to, threads);
  FUZZ_CHECK(std::memcmp(cid.data() + 1, packet + 1, cidLength - 1) == 0);
  std::vector<std::uint8_t> shortHeader{0x40};
  shortHeader.insert(shortHeader.end(), cid.begin(), cid.end());
  FUZZ_CHECK(steeredThread(shortHeader.data(), shortHeader.size(), threads) == to);
  std::vector<std::uint8_t> longHeader{0xc0, 0, 0, 0, 1, static_cast<std::uint8_t>(cidLength)};
  longHeader.insert(longHeader.end(), cid.begin(), cid.end());
  FUZZ_CHECK(steeredThread(longHeader.data(), longHeader.size(), threads) == to);
  FUZZ_CHECK(runBpf(program, longHeader.data(), longHeader.size()) == to);
  return 0;
}
