/*
 * Turns what the worker reports into queued events and counters. The reporting calls share the
 * current state, attempt number and last failure without a lock, as they stay on one thread; the
 * mutex guards just the queue that push() fills and take() empties. attemptStarted() comes first
 * in an attempt, because later events carry the number it stores.
 */
#include "worker/link_events.h"

#include <utility>

namespace tolvane::worker {

const char* connectFailureCode(const std::string& description) {
  // The TLS layer words every verification failure this way, whether a
  // pinned hash or the trusted roots rejected the certificate.
  return description.find("certificate rejected") != std::string::npos ? kErrCertRejected : kErrConnect;
}

LinkEvents::LinkEvents(Hook notify, Hook finished) : notify_(std::move(notify)), finished_(std::move(finished)) {}

void LinkEvents::attemptStarted(std::uint32_t attempt, std::uint64_t framesBefore) {
  if (attempt > 1) counters.reconnections.fetch_add(1);
  attempt_ = attempt;
  counters.clearRtt();
  setState(LinkState::Connecting, {}, std::nullopt, framesBefore);
}

void LinkEvents::failed(std::string code, std::string message, std::uint64_t framesBefore) {
  auto failure = std::make_pair(std::move(code), std::move(message));
  if (lastFailure_ != failure) {
    // Copied before the strings are moved out of the pair into the event.
    lastFailure_ = failure;
    LinkEvent event;
    event.kind = LinkEvent::Kind::Failure;
    event.attempt = attempt_;
    event.code = std::move(failure.first);
    event.message = std::move(failure.second);
    event.framesBefore = framesBefore;
    push(std::move(event));
  }
  // A repeated failure still gets here, so after Connecting it queues Disconnected without another
  // Failure.
  setState(LinkState::Disconnected, {}, std::nullopt, framesBefore);
}

void LinkEvents::sessionUp() { lastFailure_.reset(); }

void LinkEvents::registered(std::optional<Ipv4Address> ip, std::uint64_t framesBefore) {
  setState(LinkState::Connected, {}, ip, framesBefore);
}

void LinkEvents::sessionEnded(std::string reason, std::uint64_t framesBefore) {
  counters.clearRtt();
  setState(LinkState::Disconnected, std::move(reason), std::nullopt, framesBefore);
}

void LinkEvents::closed() {
  counters.clearRtt();
  // The default framesBefore is the largest 64-bit value, which places the end behind all received
  // frames. If the link is already Disconnected, this queues nothing and just Closed follows.
  setState(LinkState::Disconnected, {}, std::nullopt, LinkEvent{}.framesBefore);
  LinkEvent event;
  event.kind = LinkEvent::Kind::Closed;
  event.state = state_;
  event.attempt = attempt_;
  push(std::move(event));
  if (finished_) finished_();
}

std::vector<LinkEvent> LinkEvents::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(queued_, {});
}

void LinkEvents::setState(LinkState state, std::string reason, std::optional<Ipv4Address> ip,
                          std::uint64_t framesBefore) {
  // A new attempt is news even in the same state: it carries the number.
  const bool newAttempt = state == LinkState::Connecting;
  if (state == state_ && !newAttempt) return;
  state_ = state;
  LinkEvent event;
  event.state = state;
  event.attempt = attempt_;
  event.ip = ip;
  event.message = std::move(reason);
  event.framesBefore = framesBefore;
  push(std::move(event));
}

void LinkEvents::push(LinkEvent event) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(event));
  }
  // Called after the lock is released, so a hook that calls take() directly does not deadlock on
  // the mutex.
  if (notify_) notify_();
}

}  // namespace tolvane::worker
