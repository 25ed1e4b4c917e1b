#include "protocol/order_stamper.h"

#include "protocol/chunk_header.h"
#include "protocol/datagram.h"

namespace tolvane::protocol {

OrderStamper::OrderStamper(std::uint64_t seed) : seed_(seed) {}

OrderStamp OrderStamper::next(ByteView frame) {
  const std::uint16_t tag = flowTag(flowOf(frame, seed_));
  ++framesStamped_;
  return OrderStamp{.tag = tag, .sequence = nextSequence_.at(tag)++};
}

std::optional<Bytes> OrderStamper::stamp(ByteView plain) {
  if (plain.empty()) return std::nullopt;
  if (plain[0] == static_cast<std::uint8_t>(DatagramKind::Frame)) return encodeOrdered(plain, next(plain.subspan(1)));
  const auto header = parseChunkHeader(plain);
  if (plain[0] != static_cast<std::uint8_t>(DatagramKind::Chunk) || !header) return std::nullopt;
  if (header->index == 0) {
    chunkedFrameId_ = header->frameId;
    chunkedStamp_ = next(chunkPayload(plain));
  } else if (chunkedFrameId_ != header->frameId) {
    return std::nullopt;
  }
  return encodeOrdered(plain, chunkedStamp_);
}

}  // namespace tolvane::protocol
