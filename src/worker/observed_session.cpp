/*
 * Forwards datagrams to the wrapped session and, after each one sent or received, refreshes the
 * link's counters. Both send methods pass their result to counted(), and sampleRtt() begins with
 * sampleRepairs(), so repair counts and round-trip estimates are brought up to date together.
 */
#include "worker/observed_session.h"

namespace tolvane::worker {

ObservedSession::ObservedSession(std::shared_ptr<transport::DatagramSession> session, LinkCounters& counters)
    : session_(std::move(session)), counters_(counters) {
  sampleRtt();
}

std::optional<transport::SendError> ObservedSession::sendDatagram(ByteView payload) {
  auto error = session_->sendDatagram(payload);
  counted(error);
  return error;
}

std::optional<transport::SendError> ObservedSession::sendGroupedDatagram(ByteView payload, std::uint64_t group) {
  auto error = session_->sendGroupedDatagram(payload, group);
  counted(error);
  return error;
}

void ObservedSession::counted(const std::optional<transport::SendError>& error) {
  // A datagram the session refused is not counted and takes no sample.
  if (error) return;
  counters_.datagramsSent.fetch_add(1, std::memory_order_relaxed);
  sampleRtt();
}

std::optional<Bytes> ObservedSession::tryReceiveDatagram() {
  auto datagram = session_->tryReceiveDatagram();
  if (datagram) {
    counters_.datagramsReceived.fetch_add(1, std::memory_order_relaxed);
    sampleRtt();
  }
  return datagram;
}

void ObservedSession::sampleRepairs() {
  const auto now = session_->repairCounters();
  // The session reports running totals, so just the growth is added: 5 repaired at the last look
  // and 7 now add 2.
  counters_.datagramsRepaired.fetch_add(now.repaired - repairsSeen_.repaired, std::memory_order_relaxed);
  counters_.repairsGivenUp.fetch_add(now.givenUp - repairsSeen_.givenUp, std::memory_order_relaxed);
  counters_.repairDuplicates.fetch_add(now.duplicates - repairsSeen_.duplicates, std::memory_order_relaxed);
  repairsSeen_ = now;
}

void ObservedSession::sampleRtt() {
  sampleRepairs();
  const auto rtt = session_->rttStats();
  // Without estimates the stored values stay as they are, though the repair counts are already
  // updated.
  if (!rtt) return;
  counters_.smoothedRttNs.store(rtt->smoothed.count(), std::memory_order_relaxed);
  counters_.minRttNs.store(rtt->minimum.count(), std::memory_order_relaxed);
  counters_.rttVariationNs.store(rtt->variation.count(), std::memory_order_relaxed);
}

}  // namespace tolvane::worker
