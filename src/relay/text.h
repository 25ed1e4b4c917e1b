#pragma once
// Text forms for log lines and standard output.
#include <asio/ip/udp.hpp>
#include <string>
#include <string_view>

namespace tolvane::relay {

// "ip:port", IPv6 in brackets.
std::string formatEndpoint(const asio::ip::udp::endpoint& endpoint);

// Client-chosen text made safe for a log line: at most 200 bytes shown,
// control bytes and backslashes as \xNN.
std::string printable(std::string_view text);

}  // namespace tolvane::relay
