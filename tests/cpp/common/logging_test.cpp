#include "common/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <regex>
#include <sstream>

namespace tolvane::logging {
namespace {

TEST(LogFilter, SelectsLevelsByTargetWithErrorsOnlyByDefault) {
  struct Case {
    const char* filter;
    const char* target;
    spdlog::level::level_enum expected;
  };
  const Case cases[] = {
      {"", "tolvane::napi_bindings", spdlog::level::err},
      {"info", "tolvane::napi_bindings", spdlog::level::info},
      {"TRACE", "tolvane::relay", spdlog::level::trace},
      {"off", "tolvane::relay", spdlog::level::off},
      {"warn,tolvane::napi_bindings=debug", "tolvane::napi_bindings", spdlog::level::debug},
      {"warn,tolvane::napi_bindings=debug", "tolvane::relay", spdlog::level::warn},
      {"tolvane=trace", "tolvane::relay", spdlog::level::trace},
      {"tolvane=trace,tolvane::relay=off", "tolvane::relay", spdlog::level::off},
      {"tolva=trace", "tolvane::relay", spdlog::level::err},
      {"tolvane::napi_bindings=info,error", "tolvane::napi_bindings", spdlog::level::info},
      {"bogus, tolvane::relay = info", "tolvane::relay", spdlog::level::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levelFor(c.filter, c.target), c.expected) << c.filter << " for " << c.target;
  }
}

TEST(JsonLine, CarriesTimeLevelLoggerMessageAndTheFieldsInOrder) {
  using namespace std::chrono;
  // 2027-01-04T16:06:29.007Z
  const system_clock::time_point time{seconds(1'799'078'789) + milliseconds(7)};
  const LogField fields[] = {{"reason", std::string_view("wrong token (403)")},
                             {"address", std::string_view("192.0.2.7:5000")},
                             {"suppressed", std::uint64_t{3}}};
  EXPECT_EQ(jsonLine(time, spdlog::level::warn, "tolvane::relay", "refusing \"x\"\n", fields),
            R"j({"time":"2027-01-04T16:06:29.007Z","level":"warn","logger":"tolvane::relay",)j"
            R"j("message":"refusing \"x\"\n","reason":"wrong token (403)","address":"192.0.2.7:5000","suppressed":3})j");
  EXPECT_EQ(jsonLine(system_clock::time_point{}, spdlog::level::info, "t", "m", {}),
            R"j({"time":"1970-01-01T00:00:00.000Z","level":"info","logger":"t","message":"m"})j");
}

TEST(JsonLine, NamesLevelsAsTheLogFilterDoes) {
  const std::pair<spdlog::level::level_enum, const char*> cases[] = {
      {spdlog::level::trace, "trace"}, {spdlog::level::debug, "debug"}, {spdlog::level::info, "info"},
      {spdlog::level::warn, "warn"},   {spdlog::level::err, "error"},   {spdlog::level::critical, "error"},
  };
  for (const auto& [level, name] : cases) {
    const std::string line = jsonLine({}, level, "t", "m", {});
    EXPECT_NE(line.find(std::string(R"j("level":")j") + name + '"'), std::string::npos) << line;
    EXPECT_EQ(levelFor(name, "t"), level == spdlog::level::critical ? spdlog::level::err : level) << name;
  }
}

// Every sink follows the chosen format; fields show in JSON lines only, as
// a text line's message already says what they hold.
TEST(LogFormat, SwitchesEverySinkAndAddsFieldsToJsonLinesOnly) {
  constexpr std::string_view kTarget = "tolvane::format_test";
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  addSink(sink);
  setLevel(kTarget, spdlog::level::info);
  const LogField fields[] = {{"reason", std::string_view("no token (401)")}, {"suppressed", std::uint64_t{2}}};

  setFormat(LogFormat::Json);
  logWithFields(logger(kTarget), spdlog::level::warn, "refused: no token (401)", fields);
  logger(kTarget).info("plain {}", 1);
  setFormat(LogFormat::Text);
  logWithFields(logger(kTarget), spdlog::level::warn, "refused: no token (401)", fields);
  removeSink(sink);

  const std::string time = R"j(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)j";
  const std::regex expected(
      R"j(\{"time":")j" + time + R"j(","level":"warn","logger":"tolvane::format_test","message":"refused: no token \(401\)",)j"
      R"j("reason":"no token \(401\)","suppressed":2\}\n)j"
      R"j(\{"time":")j" + time + R"j(","level":"info","logger":"tolvane::format_test","message":"plain 1"\}\n)j"
      R"j(\[)j" + time + R"j( WARN tolvane::format_test\] refused: no token \(401\)\n)j");
  EXPECT_TRUE(std::regex_match(out.str(), expected)) << out.str();
}

}  // namespace
}  // namespace tolvane::logging
