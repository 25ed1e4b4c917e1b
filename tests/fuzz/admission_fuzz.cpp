// Admission and redaction of arbitrary request targets: the token is only
// ever taken from the query, before any '#'; the target as logged is the
// same whatever the bytes of that token, so none of them reaches a log line;
// and a decision is one of the three answers, consistent with the tokens.
//
// Input: a token file's text, a NUL byte, the target. Without a NUL byte
// the whole input is the target and the relay is open.
#include <string>
#include <string_view>

#include "common/url_redaction.h"
#include "fuzz_check.h"
#include "relay/access_policy.h"
#include "relay/token_set.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string target(nul == std::string_view::npos ? input : input.substr(nul + 1));

  const std::string shown = redactUrl(target);
  FUZZ_CHECK(redactUrl(shown) == shown);  // nothing left to hide in what is shown

  const auto token = relay::queryToken(target);
  if (token) {
    const auto at = static_cast<std::size_t>(token->data() - target.data());
    FUZZ_CHECK(at + token->size() <= target.size());
    FUZZ_CHECK(token->find('&') == std::string_view::npos);
    const auto hash = target.find('#');
    FUZZ_CHECK(hash == std::string::npos || hash >= at + token->size());
    std::string other = target;
    for (std::size_t i = at; i < at + token->size(); ++i) other[i] = other[i] == 'x' ? 'y' : 'x';
    FUZZ_CHECK(redactUrl(other) == shown);
  }

  relay::AccessPolicy policy;
  if (nul != std::string_view::npos) {
    auto parsed = relay::TokenSet::parse(input.substr(0, nul));
    if (auto* set = std::get_if<relay::TokenSet>(&parsed)) policy.setTokens(std::move(*set));
  }
  const int status = policy.decide({target, "relay:4433", std::nullopt, {}});
  if (!policy.requiresToken()) {
    FUZZ_CHECK(status == 200);
  } else if (status == 200) {
    FUZZ_CHECK(token && !token->empty());
  } else {
    FUZZ_CHECK(status == (token && !token->empty() ? 403 : 401));
  }
  return 0;
}
