#pragma once
// Outgoing DATAGRAM payloads that wait for the congestion window, with the
// water marks that give a sender backpressure before anything is dropped.
#include <cstddef>
#include <deque>
#include <vector>

#include "common/bytes.h"

namespace tolvane::transport::quic {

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

  // Copies `payload` to the back; beyond kCapacity the oldest, the least
  // useful, is dropped.
  void push(ByteView payload);
  Bytes& front() { return queued_.front(); }
  void pop();

  // True once after the queue reached the high mark and has since drained to
  // the low mark; the sender may go on.
  bool takeWritable();

  // Drops everything, the recycled buffers too.
  void clear();

 private:
  std::deque<Bytes> queued_;
  std::vector<Bytes> spares_;
  bool full_ = false;  // reached the high mark, writable not yet reported
};

}  // namespace tolvane::transport::quic
