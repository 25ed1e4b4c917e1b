#pragma once
// Command line of the relay executable.
#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "relay/relay.h"
#include "relay/text.h"

namespace tolvane::relay {

struct Options {
  asio::ip::udp::endpoint listen{asio::ip::make_address("127.0.0.1"), 4433};
  std::optional<std::string> certFile;
  std::optional<std::string> keyFile;
  RelayConfig relay;
  // Keep polling this long after each burst of work before sleeping:
  // lower forwarding latency for more CPU while traffic flows.
  std::chrono::microseconds busyPoll{0};
  bool help = false;
};

// The arguments after the program name; an error text for bad ones.
std::variant<Options, std::string> parseOptions(std::span<const std::string_view> args);

// "HOST:PORT" with a numeric IPv4 host or a bracketed IPv6 one.
std::optional<asio::ip::udp::endpoint> parseListenAddress(std::string_view text);

extern const char* const kUsage;

}  // namespace tolvane::relay
