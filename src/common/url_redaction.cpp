#include "common/url_redaction.h"

namespace tolvane {
namespace {

constexpr std::string_view kHidden = "***";

// Items separated by '&', each shown as its key (up to the first '=') and
// "***" for the rest.
void appendRedactedItems(std::string_view items, std::string& out) {
  for (;;) {
    const auto amp = items.find('&');
    const std::string_view item = items.substr(0, amp);
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq != std::string_view::npos) out.append(item.substr(0, eq + 1));
      out.append(kHidden);
    }
    if (amp == std::string_view::npos) return;
    out.push_back('&');
    items.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string redactUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());

  const auto tail = url.find_first_of("?#");
  const std::string_view beforeQuery = url.substr(0, tail);
  if (const auto scheme = beforeQuery.find("://"); scheme != std::string_view::npos) {
    const auto authorityStart = scheme + 3;
    const auto authorityEnd = std::min(beforeQuery.find('/', authorityStart), beforeQuery.size());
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
  if (tail == std::string_view::npos) return out;

  std::string_view rest = url.substr(tail);
  if (rest.front() == '?') {
    const auto hash = rest.find('#');
    out.push_back('?');
    appendRedactedItems(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1), out);
    if (hash == std::string_view::npos) return out;
    rest.remove_prefix(hash);
  }
  // The fragment, to the end: whatever '?' or '#' it holds is part of its items.
  out.push_back('#');
  appendRedactedItems(rest.substr(1), out);
  return out;
}

}  // namespace tolvane
