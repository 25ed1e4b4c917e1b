#include "protocol/ordered_datagram.h"

#include <algorithm>

#include "protocol/chunk_header.h"
#include "protocol/datagram.h"

namespace tolvane::protocol {

namespace {

constexpr std::uint8_t kFrameKind = static_cast<std::uint8_t>(DatagramKind::Frame);
constexpr std::uint8_t kChunkKind = static_cast<std::uint8_t>(DatagramKind::Chunk);

}  // namespace

std::uint16_t flowTag(FlowKey key) {
  // Every bit of the key counts: flows that differ anywhere rarely share a tag.
  key ^= key >> 32;
  key ^= key >> 16;
  return static_cast<std::uint16_t>(key);
}

Bytes encodeOrdered(ByteView plain, OrderStamp stamp) {
  Bytes out;
  out.reserve(plain.size() + kOrderStampSize);
  out.push_back(plain[0] == kChunkKind ? kOrderedChunkKind : kOrderedFrameKind);
  out.push_back(static_cast<std::uint8_t>(stamp.tag >> 8));
  out.push_back(static_cast<std::uint8_t>(stamp.tag & 0xFF));
  out.push_back(static_cast<std::uint8_t>(stamp.sequence >> 8));
  out.push_back(static_cast<std::uint8_t>(stamp.sequence & 0xFF));
  out.insert(out.end(), plain.begin() + 1, plain.end());
  return out;
}

std::optional<OrderedDatagram> parseOrdered(Bytes&& datagram) {
  if (datagram.empty()) return std::nullopt;
  const std::uint8_t kind = datagram[0];
  if (kind != kOrderedFrameKind && kind != kOrderedChunkKind) return std::nullopt;
  const std::size_t least = 1 + kOrderStampSize + (kind == kOrderedChunkKind ? kChunkHeaderSize - 1 : 0);
  if (datagram.size() < least) return std::nullopt;
  OrderedDatagram out;
  out.stamp.tag = static_cast<std::uint16_t>(datagram[1] << 8 | datagram[2]);
  out.stamp.sequence = static_cast<std::uint16_t>(datagram[3] << 8 | datagram[4]);
  // The stamp goes; the kind byte moves up to stand before the plain body.
  datagram[kOrderStampSize] = kind == kOrderedChunkKind ? kChunkKind : kFrameKind;
  datagram.erase(datagram.begin(), datagram.begin() + kOrderStampSize);
  out.plain = std::move(datagram);
  return out;
}

}  // namespace tolvane::protocol
