/*
 * Splits the URL at the first '#', then at the first '?', and joins the pieces again in order.
 * Cutting the fragment first keeps a '?' inside it from starting a query. User-info is looked for
 * only after "://", and the query is rewritten item by item.
 */
#include "common/url_redaction.h"

namespace tolvane {
namespace {

constexpr std::string_view kHidden = "***";

// Cuts each item at its first '=', so "a=b=c&t" gives "a=***&***". Empty items stay empty, which
// preserves "&&".
void appendRedactedQuery(std::string_view query, std::string& out) {
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq != std::string_view::npos) out.append(item.substr(0, eq + 1));
      out.append(kHidden);
    }
    if (amp == std::string_view::npos) return;
    out.push_back('&');
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string redactUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());

  // The fragment never reaches the relay and is kept; the query ends there.
  const auto hash = url.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : url.substr(hash);
  std::string_view rest = url.substr(0, hash);

  const auto question = rest.find('?');
  std::string_view beforeQuery = rest.substr(0, question);
  if (const auto scheme = beforeQuery.find("://"); scheme != std::string_view::npos) {
    const auto authorityStart = scheme + 3;
    // Without a '/', find returns npos, the largest value, so min picks the end.
    const auto authorityEnd = std::min(beforeQuery.find('/', authorityStart), beforeQuery.size());
    // Taking the last '@' before the path drops a password that itself contains '@' whole.
    const auto at = beforeQuery.substr(0, authorityEnd).rfind('@');
    if (at != std::string_view::npos && at >= authorityStart) {
      out.append(beforeQuery.substr(0, authorityStart));
      out.append(beforeQuery.substr(at + 1));
    } else {
      out.append(beforeQuery);
    }
  } else {
    out.append(beforeQuery);
  }
  if (question != std::string_view::npos) {
    out.push_back('?');
    appendRedactedQuery(rest.substr(question + 1), out);
  }
  out.append(fragment);
  return out;
}

}  // namespace tolvane
