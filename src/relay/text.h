#pragma once
// Text forms for log lines and standard output.
#include <asio/ip/udp.hpp>
#include <string>

namespace tolvane::relay {

// "ip:port", IPv6 in brackets.
std::string formatEndpoint(const asio::ip::udp::endpoint& endpoint);

}  // namespace tolvane::relay
