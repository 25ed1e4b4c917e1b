#pragma once
// Outgoing DATAGRAM payloads that wait for the congestion window, with the
// water marks that give a sender backpressure before anything is dropped.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/bytes.h"

namespace tolvane::transport::quic {

// One datagram on its way: queued, then (while it may be repaired) kept
// until its fate is known.
struct OutgoingDatagram {
  // The frame's payload is head + payload: a short tag of the layer above
  // kept inline, so that it is never joined to the body by a copy.
  std::array<std::uint8_t, 8> head{};
  std::uint8_t headSize = 0;
  Bytes payload;
  std::uint64_t group = 0;  // datagrams worth nothing without each other; 0: none
  // First transmission, on the connection's clock; zero while never sent.
  std::chrono::nanoseconds firstSent{0};
  unsigned resends = 0;  // times sent again after a loss
  std::uint64_t id = 0;  // its number when it last went out
  std::uint64_t firstId = 0;  // its number when it first went out: the same for every copy

  std::size_t size() const { return headSize + payload.size(); }
};

class DatagramQueue {
 public:
  // The bound beyond which the oldest is dropped: above the highest room
  // mark by more than the largest frame's 255 chunks, so a frame handed
  // over whole while there is room never pushes out an older datagram.
  static constexpr std::size_t kCapacity = 1024;
  // The room mark follows the path (setRoom): about what it carries within
  // 20 ms, so that a standing queue forms in front of the transport, where
  // it can be served by flow and trimmed, not here. At least 32 datagrams,
  // so the path stays busy while the sender refills; at most the old mark.
  static constexpr std::size_t kMinRoom = 32;
  static constexpr std::size_t kMaxRoom = 256;
  static_assert(kCapacity >= kMaxRoom + 255, "a whole largest frame fits beyond the room mark");
  // Recycled buffers (no allocation in steady state), few enough that a
  // thousand idle connections hold little memory.
  static constexpr std::size_t kMaxSpares = 32;

  bool empty() const { return queued_.empty(); }
  std::size_t size() const { return queued_.size(); }
  // Senders that wait at the room mark never reach the capacity; they
  // resume at half the mark, while what is still queued keeps the path busy.
  bool hasRoom() const { return queued_.size() < room_; }
  std::size_t room() const { return room_; }
  // Moves the room mark, within [kMinRoom, kMaxRoom].
  void setRoom(std::size_t datagrams);

  // Copies `head` (at most OutgoingDatagram::head's size; the caller
  // checks) and `payload` to the back; beyond kCapacity the oldest, the
  // least useful, is dropped.
  void push(ByteView head, ByteView payload, std::uint64_t group);
  void push(ByteView payload, std::uint64_t group = 0) { push({}, payload, group); }
  // A repair goes first: it is older than everything queued. False (and
  // `datagram` left as it was) when the queue is at its bound.
  bool pushFront(OutgoingDatagram&& datagram);
  OutgoingDatagram& front() { return queued_.front(); }
  void pop();
  // Takes the front entry out, payload and all.
  OutgoingDatagram take();
  // A buffer no longer needed, for reuse.
  void recycle(Bytes bytes);

  // True once after the queue reached the room mark and has since drained
  // to half of it; the sender may go on.
  bool takeWritable();

  // Drops everything, the recycled buffers too.
  void clear();

 private:
  std::deque<OutgoingDatagram> queued_;
  std::vector<Bytes> spares_;
  std::size_t room_ = kMaxRoom;
  bool full_ = false;  // reached the room mark, writable not yet reported
};

}  // namespace tolvane::transport::quic
