/*
 * Formats a UDP endpoint as text; the brackets keep an IPv6 address's own colons apart from the
 * port's, as in [::1]:53.
 */
#include "relay/text.h"

#include <fmt/format.h>

namespace tolvane::relay {

std::string formatEndpoint(const asio::ip::udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace tolvane::relay
