/*
 * Answers a CONNECT with a status code: the origin is checked first, then the token cut from the
 * path, and a refusal raises one counter, so a request failing both checks counts only as a bad
 * origin.
 */
#include "relay/access_policy.h"

#include <algorithm>

namespace tolvane::relay {

// The result is a view into `path`, not percent-decoded, and lives no longer than that buffer.
std::optional<std::string_view> queryToken(std::string_view path) {
  const auto question = path.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = path.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    // The first match wins even when empty: `?token=&token=a` yields an empty value, which
    // decide() answers with 401.
    if (item.starts_with("token=")) return item.substr(6);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

int AccessPolicy::decide(const transport::ConnectRequest& request) {
  if (!origins_.empty() && request.origin &&
      std::find(origins_.begin(), origins_.end(), *request.origin) == origins_.end()) {
    ++counters_.badOrigin;
    return 403;
  }
  if (!tokens_) return 200;
  const auto token = queryToken(request.path);
  if (!token || token->empty()) {
    ++counters_.missingToken;
    return 401;
  }
  if (!tokens_->contains(*token)) {
    ++counters_.wrongToken;
    return 403;
  }
  return 200;
}

}  // namespace tolvane::relay
