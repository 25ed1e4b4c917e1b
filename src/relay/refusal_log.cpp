#include "relay/refusal_log.h"

#include <fmt/format.h>

#include "common/logging.h"
#include "relay/text.h"

namespace tolvane::relay {

std::string refusalLine(const asio::ip::udp::endpoint& peer, std::string_view reason,
                        std::optional<std::string_view> tokenName, std::uint64_t suppressed) {
  std::string line = fmt::format("refusing session from {}: {}", formatEndpoint(peer), reason);
  if (tokenName) line += fmt::format(" (token {})", *tokenName);
  if (suppressed > 0) {
    line += fmt::format("; {} earlier {} suppressed", suppressed, suppressed == 1 ? "refusal" : "refusals");
  }
  return line;
}

void RefusalLog::refused(std::chrono::steady_clock::time_point now, const asio::ip::udp::endpoint& peer,
                         std::string_view reason, std::optional<std::string_view> tokenName) {
  std::optional<std::uint64_t> admitted;
  {
    const std::lock_guard lock(mutex_);
    admitted = throttle_.admit(now);
  }
  if (!admitted) return;
  logging::logger(logging::kRelayTarget).warn("{}", refusalLine(peer, reason, tokenName, *admitted));
}

}  // namespace tolvane::relay
