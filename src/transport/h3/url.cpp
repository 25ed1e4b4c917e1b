/*
 * Splits a URL from left to right into scheme, authority, port and path, returning an error at the
 * first part that does not fit. The authority is then rebuilt from the lowered host and the parsed
 * port rather than copied from the input, so it comes out in one uniform spelling.
 */
#include "transport/h3/url.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace tolvane::transport::h3 {

namespace {
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
// Bytes from 0x80 up fail as well, so a non-ASCII host or path must arrive already encoded.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}
}  // namespace

std::variant<WebTransportUrl, UrlError> parseWebTransportUrl(std::string_view url) {
  const auto colon = url.find(':');
  // The test for colon > 0 comes before url[0] is read, which keeps an empty URL from being
  // indexed. "example.com:443" passes as having the scheme "example.com" and is refused just below
  // as unsupported.
  const bool hasScheme = colon != std::string_view::npos && colon > 0 &&
                         std::isalpha(static_cast<unsigned char>(url[0])) &&
                         std::all_of(url.begin(), url.begin() + colon, [](unsigned char c) {
                           return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                         });
  if (!hasScheme) return UrlError{"URL has no scheme"};
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "https") return UrlError{fmt::format("unsupported URL scheme '{}'", scheme)};
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return UrlError{"URL has no host"};
  rest.remove_prefix(2);
  if (!printable(rest)) return UrlError{"URL contains spaces or control characters"};

  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  // Must precede the port split: in "user:pw@host" the first colon would otherwise make "user" the
  // host.
  if (authority.find('@') != std::string_view::npos) return UrlError{"URL with user information is not supported"};

  WebTransportUrl out;
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return UrlError{"URL has an unterminated IPv6 address"};
    out.host = lower(authority.substr(1, close - 1));
    // Checks the characters only; "[1:2]" passes here although it is no valid address.
    if (out.host.empty() || out.host.find_first_not_of("0123456789abcdef:.") != std::string::npos) {
      return UrlError{"URL has an invalid IPv6 address"};
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return UrlError{"URL has an invalid authority"};
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    // An IPv6 address without brackets is cut at its first colon: "2001:db8::1" gives the port
    // text "db8::1", which is refused.
    const auto portColon = authority.find(':');
    out.host = lower(authority.substr(0, portColon));
    if (portColon != std::string_view::npos) {
      portText = authority.substr(portColon + 1);
      hasPort = true;
    }
  }
  if (out.host.empty()) return UrlError{"URL has no host"};
  if (hasPort && !portText.empty()) {
    unsigned long port = 0;
    // At most five digits get through, so std::stoul sees 99999 at the most and cannot throw; the
    // range check follows.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos) {
      return UrlError{"URL has an invalid port"};
    }
    port = std::stoul(std::string(portText));
    if (port == 0 || port > 65535) return UrlError{"URL has an invalid port"};
    out.port = static_cast<std::uint16_t>(port);
  } else {
    hasPort = false;  // "host:" means the default port
  }
  const bool v6 = out.host.find(':') != std::string::npos;
  out.authority = v6 ? "[" + out.host + "]" : out.host;
  if (hasPort) out.authority += fmt::format(":{}", out.port);

  // The fragment never goes on the wire.
  tail = tail.substr(0, tail.find('#'));
  // The path may not be empty, so "?a=1" becomes "/?a=1". As the fragment is already cut, a bare
  // "#top" ends up as "/".
  if (tail.empty() || tail[0] == '?') out.pathAndQuery = "/";
  out.pathAndQuery.append(tail);
  return out;
}

}  // namespace tolvane::transport::h3
