#include "relay/send_queue.h"

#include <random>
#include <utility>

#include "protocol/flow_key.h"

namespace tolvane::relay {
namespace {

std::uint64_t freshSeed() {
  // Seeded once per thread: a queue per session must not cost a system call.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

SendQueue::SendQueue(SendQueueLimits limits) : queue_(limits), seed_(freshSeed()) {}

std::size_t SendQueue::push(std::uint64_t sender, ByteView frame, std::vector<Bytes> datagrams, TimePoint now) {
  // The sender's id goes into the seed: equal flows of two senders differ.
  const protocol::FlowKey flow = protocol::flowOf(frame, seed_ ^ (sender * 0x9E3779B97F4A7C15ULL));
  return queue_.push(flow, std::move(datagrams), now);
}

std::optional<std::vector<Bytes>> SendQueue::pop(TimePoint now) { return queue_.pop(now); }

}  // namespace tolvane::relay
