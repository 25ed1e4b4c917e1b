#include "worker/observed_session.h"

namespace tolvane::worker {

ObservedSession::ObservedSession(std::shared_ptr<transport::DatagramSession> session, LinkCounters& counters)
    : session_(std::move(session)), counters_(counters) {
  sampleRtt();
}

std::optional<transport::SendError> ObservedSession::sendDatagram(ByteView payload) {
  auto error = session_->sendDatagram(payload);
  if (!error) {
    counters_.datagramsSent.fetch_add(1, std::memory_order_relaxed);
    sampleRtt();
  }
  return error;
}

std::optional<Bytes> ObservedSession::tryReceiveDatagram() {
  auto datagram = session_->tryReceiveDatagram();
  if (datagram) {
    counters_.datagramsReceived.fetch_add(1, std::memory_order_relaxed);
    sampleRtt();
  }
  return datagram;
}

void ObservedSession::sampleRtt() {
  const auto rtt = session_->rttStats();
  if (!rtt) return;
  counters_.smoothedRttNs.store(rtt->smoothed.count(), std::memory_order_relaxed);
  counters_.minRttNs.store(rtt->minimum.count(), std::memory_order_relaxed);
  counters_.rttVariationNs.store(rtt->variation.count(), std::memory_order_relaxed);
}

}  // namespace tolvane::worker
