// The ordered datagram kinds (src/protocol): any datagram a peer sends is
// either refused or read back into a stamp and a plain datagram that encode
// to exactly the bytes received; a plain datagram the stamper takes comes
// back whole from its ordered form.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "protocol/order_stamper.h"
#include "protocol/ordered_datagram.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, data + size);
  if (auto parsed = protocol::parseOrdered(Bytes(input))) {
    FUZZ_CHECK(!parsed->plain.empty());
    FUZZ_CHECK(parsed->plain[0] == 0x01 || parsed->plain[0] == 0x02);
    FUZZ_CHECK(protocol::encodeOrdered(parsed->plain, parsed->stamp) == input);
  } else {
    FUZZ_CHECK(input.empty() || (input[0] != protocol::kOrderedFrameKind && input[0] != protocol::kOrderedChunkKind) ||
               input.size() < 1 + protocol::kOrderStampSize + (input[0] == protocol::kOrderedChunkKind ? 4 : 0));
  }
  // The same bytes as something queued to send: a chunk without its first
  // may be refused, anything stamped reads back as it was.
  protocol::OrderStamper stamper(size);
  for (int round = 0; round < 2; ++round) {
    const auto stamped = stamper.stamp(input);
    if (!stamped) continue;
    auto back = protocol::parseOrdered(Bytes(*stamped));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->plain == input);
    FUZZ_CHECK(back->stamp.sequence == stamper.framesStamped() - 1 || input[0] == 0x02);
  }
  return 0;
}
