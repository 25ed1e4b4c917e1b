#include "relay/access_policy.h"

#include <algorithm>

namespace tolvane::relay {

std::optional<std::string_view> queryToken(std::string_view target) {
  target = target.substr(0, target.find('#'));
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (item.starts_with("token=")) return item.substr(6);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

AccessPolicy::AccessPolicy(RefusalLog::Clock clock)
    : rules_(AccessRules{}),
      clock_(clock ? std::move(clock) : RefusalLog::Clock([] { return std::chrono::steady_clock::now(); })) {}

void AccessPolicy::setTokens(std::optional<TokenSet> tokens) {
  rules_.update([&](AccessRules& rules) { rules.tokens = std::move(tokens); });
}

void AccessPolicy::setAllowedOrigins(std::vector<std::string> origins) {
  rules_.update([&](AccessRules& rules) { rules.origins = std::move(origins); });
}

int AccessPolicy::decide(const transport::ConnectRequest& request) {
  const AccessRules& rules = rules_.read();
  const auto token = queryToken(request.path);
  const auto index = rules.tokens && token && !token->empty() ? rules.tokens->find(*token) : std::nullopt;
  std::optional<std::string_view> name;
  if (index && !rules.tokens->nameOf(*index).empty()) name = rules.tokens->nameOf(*index);
  const auto& origins = rules.origins;
  if (!origins.empty() && request.origin &&
      std::find(origins.begin(), origins.end(), *request.origin) == origins.end()) {
    badOrigin_.fetch_add(1, std::memory_order_relaxed);
    refusals_.refused(clock_(), request.peer, "origin not allowed (403)", name);
    return 403;
  }
  if (!rules.tokens) return 200;
  if (!token || token->empty()) {
    missingToken_.fetch_add(1, std::memory_order_relaxed);
    refusals_.refused(clock_(), request.peer, "no token (401)");
    return 401;
  }
  if (!index) {
    wrongToken_.fetch_add(1, std::memory_order_relaxed);
    refusals_.refused(clock_(), request.peer, "wrong token (403)");
    return 403;
  }
  if (name) {
    const std::lock_guard lock(namedMutex_);
    ++admittedByName_[std::string(*name)];
  }
  return 200;
}

bool AccessPolicy::tokenStillAccepted(std::string_view target) const {
  const AccessRules& rules = rules_.read();
  if (!rules.tokens) return true;
  const auto token = queryToken(target);
  return token && !token->empty() && rules.tokens->contains(*token);
}

std::optional<std::string> AccessPolicy::tokenName(std::string_view target) const {
  const AccessRules& rules = rules_.read();
  const auto token = queryToken(target);
  if (!rules.tokens || !token || token->empty()) return std::nullopt;
  const auto index = rules.tokens->find(*token);
  if (!index || rules.tokens->nameOf(*index).empty()) return std::nullopt;
  return rules.tokens->nameOf(*index);
}

std::map<std::string, std::uint64_t> AccessPolicy::admittedByToken() const {
  const std::lock_guard lock(namedMutex_);
  return admittedByName_;
}

AccessCounters AccessPolicy::counters() const {
  return {missingToken_.load(std::memory_order_relaxed), wrongToken_.load(std::memory_order_relaxed),
          badOrigin_.load(std::memory_order_relaxed)};
}

}  // namespace tolvane::relay
