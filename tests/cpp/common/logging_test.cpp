#include "common/logging.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvane::logging
