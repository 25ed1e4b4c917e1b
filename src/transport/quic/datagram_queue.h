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
  // Room for the chunks of a few of the largest frames (255 datagrams each)
  // sent in one burst, while the congestion window opens.
  static constexpr std::size_t kCapacity = 1024;
  // Backpressure marks below that bound: senders that wait at the high mark
  // never reach it; they resume at the low mark, while what is still queued
  // keeps the path busy.
  static constexpr std::size_t kHighWater = 256;
  static constexpr std::size_t kLowWater = 128;
  // Recycled buffers (no allocation in steady state), few enough that a
  // thousand idle connections hold little memory.
  static constexpr std::size_t kMaxSpares = 32;

  bool empty() const { return queued_.empty(); }
  std::size_t size() const { return queued_.size(); }
  bool hasRoom() const { return queued_.size() < kHighWater; }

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

  // True once after the queue reached the high mark and has since drained to
  // the low mark; the sender may go on.
  bool takeWritable();

  // Drops everything, the recycled buffers too.
  void clear();

 private:
  std::deque<OutgoingDatagram> queued_;
  std::vector<Bytes> spares_;
  bool full_ = false;  // reached the high mark, writable not yet reported
};

}  // namespace tolvane::transport::quic
