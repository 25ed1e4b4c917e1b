#include "relay/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace tolvane::relay {

std::string formatEndpoint(const asio::ip::udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string printable(std::string_view text) {
  constexpr std::size_t kMaxShown = 200;
  std::string out;
  out.reserve(std::min(text.size(), kMaxShown) + 8);
  for (std::size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > kMaxShown) out += "...";
  return out;
}

}  // namespace tolvane::relay
