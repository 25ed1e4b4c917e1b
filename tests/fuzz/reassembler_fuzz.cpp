// The client's reassembler (src/protocol), with small bounds so that
// eviction happens often.
#include "chunk_script.h"
#include "protocol/reassembler.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr protocol::ReassemblyLimits kLimits{.maxPendingFrames = 8, .maxPendingBytes = 16 * 1024};
  // Built anew for each input, so no pending chunks carry over from one run to the next.
  protocol::Reassembler reassembler(kLimits);
  // Both callbacks capture reassembler by reference, so it has to outlive r.
  fuzz::Reassembly r{
      [&](Bytes datagram) { return reassembler.acceptChunk(datagram); },
      [&] {
        // Both bounds are inclusive: 8 frames or 16384 bytes pass, one more aborts.
        FUZZ_CHECK(reassembler.pendingFrames() <= kLimits.maxPendingFrames);
        FUZZ_CHECK(reassembler.pendingBytes() <= kLimits.maxPendingBytes);
      },
      kLimits.maxPendingBytes,
      false,
  };
  fuzz::ChunkScript(data, size).run(r);
  return 0;
}
