#pragma once
// Who may open a session: a token from the token file in the URL's query
// (`?token=...`) when tokens are configured, and for browser sessions (those
// that send an origin header) an allowed origin when origins are configured.
// Decided on the CONNECT, before the session exists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/token_set.h"
#include "transport/webtransport.h"

namespace tolvane::relay {

struct AccessCounters {
  std::uint64_t missingToken = 0;  // answered 401
  std::uint64_t wrongToken = 0;    // answered 403
  std::uint64_t badOrigin = 0;     // answered 403
};

class AccessPolicy {
 public:
  // No tokens: anyone who can reach the relay may join.
  void setTokens(std::optional<TokenSet> tokens) { tokens_ = std::move(tokens); }
  bool requiresToken() const { return tokens_.has_value(); }
  // Empty: the origin header is not checked.
  void setAllowedOrigins(std::vector<std::string> origins) { origins_ = std::move(origins); }

  // 200, or 401 (no token), 403 (wrong token or origin not allowed).
  int decide(const transport::ConnectRequest& request);

  const AccessCounters& counters() const { return counters_; }

 private:
  std::optional<TokenSet> tokens_;
  std::vector<std::string> origins_;
  AccessCounters counters_;
};

// The value of the first `token` item of the path's query, if any.
std::optional<std::string_view> queryToken(std::string_view path);

}  // namespace tolvane::relay
