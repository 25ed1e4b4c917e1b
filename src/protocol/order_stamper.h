#pragma once
// The sending end of the "order" extension: gives each frame its flow's tag
// and the next sequence of that tag. It runs where datagrams are handed to
// the transport, after every queue, so a frame a queue dropped takes no
// sequence and leaves no gap for the receiver to wait on.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "protocol/ordered_datagram.h"
#include "protocol/tag_table.h"

namespace tolvane::protocol {

class OrderStamper {
 public:
  // `seed` mixes the flow keys, so a peer cannot aim its flows at another's tag.
  explicit OrderStamper(std::uint64_t seed);

  // The ordered form of a Frame or Chunk datagram (kind byte included). A
  // frame's chunks must follow one another, the first (index 0) first: it
  // holds the headers that name the flow, and the rest take its stamp. A
  // chunk of another frame than the one begun, or one too short to read,
  // cannot complete any frame and gives nullopt (send nothing).
  std::optional<Bytes> stamp(ByteView plain);

  // Frames given a sequence so far.
  std::uint64_t framesStamped() const { return framesStamped_; }

 private:
  OrderStamp next(ByteView frame);

  std::uint64_t seed_;
  TagTable nextSequence_;
  std::optional<std::uint16_t> chunkedFrameId_;  // the chunked frame begun, and its stamp
  OrderStamp chunkedStamp_;
  std::uint64_t framesStamped_ = 0;
};

}  // namespace tolvane::protocol
