#pragma once
// The part of URL parsing the WebTransport client needs: https only, a host,
// an optional port, path and query.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::transport::h3 {

struct WebTransportUrl {
  std::string host;       // without brackets; lower case
  std::uint16_t port = 443;
  std::string authority;  // host (bracketed if IPv6) and the port if the URL gave one
  std::string pathAndQuery;
};

struct UrlError {
  std::string description;
};

// The description never repeats the URL: it may carry user information.
std::variant<WebTransportUrl, UrlError> parseWebTransportUrl(std::string_view url);

}  // namespace tolvane::transport::h3
