#pragma once
// One warning line per refused session, for operators and tools such as
// fail2ban that read the log: why, from which address, and the token's name
// when the refusal came after the token was known. Refusals are what a
// hostile client can make as many of as it likes, so the lines are
// throttled across the whole relay, and the next line that passes says how
// many were held back. Any thread may report.
#include <asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "relay/log_throttle.h"

namespace tolvane::relay {

class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Ten lines a second at most.
  static constexpr std::chrono::milliseconds kInterval{100};

  RefusalLog() : throttle_(kInterval) {}

  // `reason` is the relay's own text; `tokenName` comes from the token
  // file. Neither is taken from the request.
  void refused(std::chrono::steady_clock::time_point now, const asio::ip::udp::endpoint& peer,
               std::string_view reason, std::optional<std::string_view> tokenName = std::nullopt);

 private:
  std::mutex mutex_;
  LogThrottle throttle_;
};

// The line as logged (exposed for tests).
std::string refusalLine(const asio::ip::udp::endpoint& peer, std::string_view reason,
                        std::optional<std::string_view> tokenName, std::uint64_t suppressed);

}  // namespace tolvane::relay
