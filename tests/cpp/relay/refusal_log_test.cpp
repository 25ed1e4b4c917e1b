#include "relay/refusal_log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

#include "common/logging.h"

namespace tolvane::relay {
namespace {

// Tools that read JSON lines find a refusal's parts as fields, the token's
// name among them when known and the count of lines held back.
TEST(RefusalLog, JsonLinesCarryReasonAddressTokenNameAndSuppressedCount) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  logging::addSink(sink);
  logging::setLevel(logging::kRelayTarget, spdlog::level::warn);
  logging::setFormat(logging::LogFormat::Json);

  RefusalLog log;
  const asio::ip::udp::endpoint peer(asio::ip::make_address("192.0.2.7"), 5000);
  const std::chrono::steady_clock::time_point start{};
  log.refused(start, peer, "origin not allowed (403)", "lab \"one\"");
  log.refused(start, peer, "no token (401)");  // held back: within the interval
  log.refused(start + RefusalLog::kInterval, peer, "no token (401)");

  logging::setFormat(logging::LogFormat::Text);
  logging::removeSink(sink);
  logging::setLevel(logging::kRelayTarget, spdlog::level::err);

  const std::string head = R"j(\{"time":"[0-9T:.Z-]{24}","level":"warn","logger":"tolvane::relay",)j";
  const std::regex expected(
      head + R"j("message":"refusing session from 192\.0\.2\.7:5000: origin not allowed \(403\) \(token lab \\"one\\"\)",)j"
             R"j("reason":"origin not allowed \(403\)","address":"192\.0\.2\.7:5000","token_name":"lab \\"one\\""\}\n)j" +
      head + R"j("message":"refusing session from 192\.0\.2\.7:5000: no token \(401\); 1 earlier refusal suppressed",)j"
             R"j("reason":"no token \(401\)","address":"192\.0\.2\.7:5000","suppressed":1\}\n)j");
  EXPECT_TRUE(std::regex_match(out.str(), expected)) << out.str();
}

}  // namespace
}  // namespace tolvane::relay
