#include "relay/refusal_log.h"

#include <fmt/format.h>

#include <vector>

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
  // What tools read a JSON line for, without taking the message apart.
  const std::string address = formatEndpoint(peer);
  std::vector<logging::LogField> fields{{"reason", reason}, {"address", std::string_view(address)}};
  if (tokenName) fields.push_back({"token_name", *tokenName});
  if (*admitted > 0) fields.push_back({"suppressed", *admitted});
  logging::logWithFields(logging::logger(logging::kRelayTarget), spdlog::level::warn,
                         refusalLine(peer, reason, tokenName, *admitted), fields);
}

}  // namespace tolvane::relay
