#pragma once
// The ordered datagram kinds, used only on a session whose two ends agreed
// on the "order" extension in the CONNECT exchange. Each is a Frame or Chunk
// datagram with a stamp after the kind byte: the frame's flow tag and its
// sequence within that tag (both big-endian), which the receiver uses to
// hand each flow's frames on in the order they were sent.
//
//   0x03  tag u16, sequence u16, Ethernet frame
//   0x04  tag u16, sequence u16, frame id u16, index u8, count u8, chunk bytes
//
// Every chunk of one frame carries the frame's stamp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "protocol/flow_key.h"

namespace tolvane::protocol {

// The extension's name in the CONNECT exchange.
inline constexpr std::string_view kOrderExtension = "order";

inline constexpr std::uint8_t kOrderedFrameKind = 0x03;
inline constexpr std::uint8_t kOrderedChunkKind = 0x04;
inline constexpr std::size_t kOrderStampSize = 4;

struct OrderStamp {
  std::uint16_t tag = 0;
  std::uint16_t sequence = 0;
  friend bool operator==(const OrderStamp&, const OrderStamp&) = default;
};

// The 16 bits of a flow key the wire carries.
std::uint16_t flowTag(FlowKey key);

// The ordered form of a Frame or Chunk datagram (kind byte included).
// Precondition: datagram[0] is the Frame or Chunk kind.
Bytes encodeOrdered(ByteView plain, OrderStamp stamp);

struct OrderedDatagram {
  OrderStamp stamp;
  Bytes plain;  // the Frame or Chunk datagram it carries
};

// Reads an ordered datagram back into its stamp and plain datagram, reusing
// its buffer. Nullopt when it is not one of the ordered kinds or too short
// for its stamp (and, for a chunk, a whole chunk header).
std::optional<OrderedDatagram> parseOrdered(Bytes&& datagram);

}  // namespace tolvane::protocol
