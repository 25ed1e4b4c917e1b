#pragma once
// A session seen through a window: every call goes to the real session,
// while the datagrams it carries are counted and its round-trip estimates
// copied into counters another thread may read.
#include <memory>

#include "transport/webtransport.h"
#include "worker/link_events.h"

namespace tolvane::worker {

class ObservedSession final : public transport::DatagramSession {
 public:
  ObservedSession(std::shared_ptr<transport::DatagramSession> session, LinkCounters& counters);

  std::optional<transport::SendError> sendDatagram(ByteView payload) override;
  std::optional<transport::SendError> sendGroupedDatagram(ByteView payload, std::uint64_t group) override;
  std::optional<Bytes> tryReceiveDatagram() override;
  std::optional<transport::SessionEnded> ended() const override { return session_->ended(); }
  asio::awaitable<void> waitReceivable() override { return session_->waitReceivable(); }
  bool setArrivalHook(std::function<void()> hook) override { return session_->setArrivalHook(std::move(hook)); }
  std::size_t maxDatagramPayload() const override { return session_->maxDatagramPayload(); }
  bool canSendDatagram() const override { return session_->canSendDatagram(); }
  asio::awaitable<void> waitSendable() override { return session_->waitSendable(); }
  std::size_t queuedDatagrams() const override { return session_->queuedDatagrams(); }
  std::optional<transport::RttStats> rttStats() const override { return session_->rttStats(); }
  transport::DatagramRepairCounters repairCounters() const override { return session_->repairCounters(); }
  std::optional<std::chrono::nanoseconds> repairDeadline() const override { return session_->repairDeadline(); }
  bool extensionAgreed(std::string_view name) const override { return session_->extensionAgreed(name); }

 private:
  // Estimates change only when packets are acknowledged, which traffic in
  // either direction brings; copying them then keeps an idle link idle.
  void sampleRtt();
  void counted(const std::optional<transport::SendError>& error);
  // The link's counters go on over sessions: what this one adds since the last look.
  void sampleRepairs();

  std::shared_ptr<transport::DatagramSession> session_;
  LinkCounters& counters_;
  transport::DatagramRepairCounters repairsSeen_;
};

}  // namespace tolvane::worker
