#include "transport/quic/datagram_queue.h"

#include <algorithm>
#include <utility>

namespace tolvane::transport::quic {

void DatagramQueue::push(ByteView head, ByteView payload, std::uint64_t group) {
  if (queued_.size() >= kCapacity) pop();
  OutgoingDatagram datagram;
  if (!spares_.empty()) {
    datagram.payload = std::move(spares_.back());
    spares_.pop_back();
  }
  const std::size_t headSize = std::min(head.size(), datagram.head.size());
  std::copy_n(head.begin(), headSize, datagram.head.begin());
  datagram.headSize = static_cast<std::uint8_t>(headSize);
  datagram.payload.assign(payload.begin(), payload.end());
  datagram.group = group;
  queued_.push_back(std::move(datagram));
  if (queued_.size() >= room_) full_ = true;
}

bool DatagramQueue::pushFront(OutgoingDatagram&& datagram) {
  if (queued_.size() >= kCapacity) return false;
  queued_.push_front(std::move(datagram));
  if (queued_.size() >= room_) full_ = true;
  return true;
}

void DatagramQueue::pop() { recycle(take().payload); }

OutgoingDatagram DatagramQueue::take() {
  OutgoingDatagram datagram = std::move(queued_.front());
  queued_.pop_front();
  return datagram;
}

void DatagramQueue::recycle(Bytes bytes) {
  if (spares_.size() < kMaxSpares && bytes.capacity() > 0) spares_.push_back(std::move(bytes));
}

void DatagramQueue::setRoom(std::size_t datagrams) {
  room_ = std::clamp(datagrams, kMinRoom, kMaxRoom);
  // A mark moved below what is queued leaves senders waiting for room as a
  // push to the mark would: they are told once it drains to half.
  if (queued_.size() >= room_) full_ = true;
}

bool DatagramQueue::takeWritable() {
  if (!full_ || queued_.size() > room_ / 2) return false;
  full_ = false;
  return true;
}

void DatagramQueue::clear() {
  queued_.clear();
  spares_.clear();
  full_ = false;
}

}  // namespace tolvane::transport::quic
