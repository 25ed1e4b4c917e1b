#include "transport/quic/datagram_queue.h"

#include <utility>

namespace tolvane::transport::quic {

void DatagramQueue::push(ByteView payload) {
  if (queued_.size() >= kCapacity) pop();
  Bytes bytes;
  if (!spares_.empty()) {
    bytes = std::move(spares_.back());
    spares_.pop_back();
  }
  bytes.assign(payload.begin(), payload.end());
  queued_.push_back(std::move(bytes));
  if (queued_.size() >= kHighWater) full_ = true;
}

void DatagramQueue::pop() {
  if (spares_.size() < kMaxSpares) spares_.push_back(std::move(queued_.front()));
  queued_.pop_front();
}

bool DatagramQueue::takeWritable() {
  if (!full_ || queued_.size() > kLowWater) return false;
  full_ = false;
  return true;
}

void DatagramQueue::clear() {
  queued_.clear();
  spares_.clear();
  full_ = false;
}

}  // namespace tolvane::transport::quic
