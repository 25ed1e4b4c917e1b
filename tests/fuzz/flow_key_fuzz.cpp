// A frame's flow: any bytes give a key without reading past the frame, the
// same bytes the same key, and the destination MAC never matters (a flow's
// frames keep their order whichever station they are addressed to).
#include <algorithm>

#include "fuzz_check.h"
#include "protocol/flow_key.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy, so reading one byte past it is a finding.
  const Bytes frame(data, data + size);
  const protocol::FlowKey key = protocol::flowOf(frame, 7);
  FUZZ_CHECK(protocol::flowOf(frame, 7) == key);
  if (frame.size() >= 6) {
    Bytes otherDestination = frame;
    std::fill_n(otherDestination.begin(), 6, std::uint8_t{0xff});
    FUZZ_CHECK(protocol::flowOf(otherDestination, 7) == key);
  }
  return 0;
}
