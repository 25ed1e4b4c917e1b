// The relay's reassembler (src/relay): a rebuilt frame comes as a Frame
// datagram, ready to be passed on.
#include "chunk_script.h"
#include "protocol/chunking.h"
#include "protocol/datagram.h"
#include "relay/chunk_reassembler.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr relay::ReassemblyLimits kLimits{.maxPendingFrames = 4, .maxPendingBytes = 0};  // raised to one frame
  relay::ChunkReassembler reassembler(kLimits);
  // The total seen at the previous check, kept across steps to verify that the eviction count
  // never goes down.
  std::uint64_t evicted = 0;
  fuzz::Reassembly r{
      [&](Bytes datagram) -> std::optional<Bytes> {
        Bytes out;
        const std::size_t before = reassembler.pendingFrames();
        switch (reassembler.accept(std::move(datagram), out)) {
          case relay::ChunkResult::Completed:
            FUZZ_CHECK(!out.empty() && out[0] == static_cast<std::uint8_t>(protocol::DatagramKind::Frame));
            FUZZ_CHECK(out.size() - 1 <= protocol::kMaxFrameSize);
            // Completing a frame must not raise the number pending: with 2 before, 2 is allowed,
            // as for a frame of a single chunk, and 3 is not.
            FUZZ_CHECK(reassembler.pendingFrames() < before + 1);
            // Drops the kind byte, since the script compares the frame with the chunk payloads
            // alone.
            return Bytes(out.begin() + 1, out.end());
          case relay::ChunkResult::Pending:
          // A chunk that completes nothing must leave the output untouched, whether it was kept or
          // dropped.
          case relay::ChunkResult::Dropped: FUZZ_CHECK(out.empty()); return std::nullopt;
        }
        return std::nullopt;
      },
      [&] {
        FUZZ_CHECK(reassembler.pendingFrames() <= kLimits.maxPendingFrames);
        FUZZ_CHECK(reassembler.pendingBytes() <= protocol::kMaxFrameSize);
        FUZZ_CHECK(reassembler.evicted() >= evicted);
        evicted = reassembler.evicted();
      },
      protocol::kMaxFrameSize,
      true,
  };
  // The reassembler lives for the whole input, so earlier chunks can still be pending when later
  // ones arrive.
  fuzz::ChunkScript(data, size).run(r);
  return 0;
}
