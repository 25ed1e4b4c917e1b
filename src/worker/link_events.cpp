#include "worker/link_events.h"

#include <string_view>
#include <utility>

namespace tolvane::worker {

ConnectFailureClass classifyConnectFailure(const std::string& description) {
  const auto has = [&](std::string_view text) { return description.find(text) != std::string::npos; };
  // The TLS layer words every verification failure this way, whether a
  // pinned hash or the trusted roots rejected the certificate.
  if (has("certificate rejected")) return {kErrCertRejected, true};
  if (description == "refused with status 401") return {kErrUnauthorized, true};
  if (description == "refused with status 403") return {kErrForbidden, true};
  if (has("name resolution failed")) {
    // A resolver that could not be asked (no network yet) may answer later.
    return {kErrHostUnknown, !has("try again")};
  }
  if (description.starts_with("URL ") || description.starts_with("unsupported URL scheme")) return {kErrUrl, true};
  return {kErrConnect, false};
}

LinkEvents::LinkEvents(Hook notify, Hook finished) : notify_(std::move(notify)), finished_(std::move(finished)) {}

void LinkEvents::attemptStarted(std::uint32_t attempt, std::uint64_t framesBefore) {
  if (attempt > 1) counters.reconnections.fetch_add(1);
  attempt_ = attempt;
  counters.clearRtt();
  setState(LinkState::Connecting, {}, std::nullopt, framesBefore);
}

void LinkEvents::failed(std::string code, std::string message, std::uint64_t framesBefore, bool permanent) {
  auto failure = std::make_pair(std::move(code), std::move(message));
  if (lastFailure_ != failure) {
    lastFailure_ = failure;
    LinkEvent event;
    event.kind = LinkEvent::Kind::Failure;
    event.attempt = attempt_;
    event.code = std::move(failure.first);
    event.permanent = permanent;
    event.message = std::move(failure.second);
    event.framesBefore = framesBefore;
    push(std::move(event));
  }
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

bool LinkEvents::divertLog(std::string_view level, std::string_view message) {
  {
    std::lock_guard lock(logMutex_);
    if (logRoute_ == LogRoute::StandardError) return false;
    if (logRoute_ == LogRoute::Undecided) {
      heldLogs_.emplace_back(level, message);
      return true;
    }
  }
  pushLog(level, message);
  return true;
}

void LinkEvents::pushLog(std::string_view level, std::string_view message) {
  LinkEvent event;
  event.kind = LinkEvent::Kind::Log;
  event.code = level;
  event.message = message;
  push(std::move(event));
}

std::vector<std::pair<std::string, std::string>> LinkEvents::takeLogs(bool take) {
  std::lock_guard lock(logMutex_);
  const bool first = logRoute_ == LogRoute::Undecided;
  logRoute_ = take ? LogRoute::JavaScript : LogRoute::StandardError;
  auto held = std::exchange(heldLogs_, {});
  if (!first || !take) return held;
  for (const auto& [level, message] : held) pushLog(level, message);
  return {};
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
