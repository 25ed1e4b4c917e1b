#pragma once
// Who may open a session: a token from the token file in the query of the
// request target (`?token=...`) when tokens are configured, and for browser
// sessions (those that send an origin header) an allowed origin when origins
// are configured. Decided on the CONNECT, before the session exists, on
// whichever forwarding thread holds the connection.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/published_snapshot.h"
#include "relay/refusal_log.h"
#include "relay/token_set.h"
#include "transport/webtransport.h"

namespace tolvane::relay {

struct AccessCounters {
  std::uint64_t missingToken = 0;  // answered 401
  std::uint64_t wrongToken = 0;    // answered 403
  std::uint64_t badOrigin = 0;     // answered 403
};

// What one decision is made by, replaced as a whole.
struct AccessRules {
  std::optional<TokenSet> tokens;    // none: anyone who can reach the relay may join
  std::vector<std::string> origins;  // empty: the origin header is not checked
};

// Forwarding threads decide while the main thread replaces the rules (on
// SIGHUP): each decision uses one published snapshot of them from start to
// end, and the counters are atomic.
class AccessPolicy {
 public:
  // The clock times the throttle of the refusal lines (tests inject one).
  explicit AccessPolicy(RefusalLog::Clock clock = {});

  void setRules(AccessRules rules) { rules_.publish(std::move(rules)); }
  // Each replaces its part and keeps the other.
  void setTokens(std::optional<TokenSet> tokens);
  void setAllowedOrigins(std::vector<std::string> origins);

  bool requiresToken() const { return rules_.read().tokens.has_value(); }

  // 200, or 401 (no token), 403 (wrong token or origin not allowed); each
  // refusal is logged. Any thread.
  int decide(const transport::ConnectRequest& request);

  AccessCounters counters() const;

  // Whether a session opened with this request target would still be let
  // in by its token under the rules now (origins are not looked at again).
  bool tokenStillAccepted(std::string_view target) const;
  // The name of the token in this target, if it is one and has a name.
  std::optional<std::string> tokenName(std::string_view target) const;
  // Sessions admitted with each named token, by name.
  std::map<std::string, std::uint64_t> admittedByToken() const;

 private:
  PublishedSnapshot<AccessRules> rules_;
  std::atomic<std::uint64_t> missingToken_{0};
  std::atomic<std::uint64_t> wrongToken_{0};
  std::atomic<std::uint64_t> badOrigin_{0};
  mutable std::mutex namedMutex_;
  std::map<std::string, std::uint64_t> admittedByName_;  // bounded by the names the token files held
  RefusalLog::Clock clock_;
  RefusalLog refusals_;
};

// The value of the first `token` item of the request target's query, if any.
// Nothing after a '#' counts: that would be a fragment, which is no part of
// a request.
std::optional<std::string_view> queryToken(std::string_view target);

}  // namespace tolvane::relay
