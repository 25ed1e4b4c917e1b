#include "relay/log_throttle.h"

#include <gtest/gtest.h>

#include "protocol/log_capture.h"
#include "relay/relay_fixture.h"

namespace tolvane::relay {
namespace {

using namespace std::chrono_literals;
using TimePoint = LogThrottle::TimePoint;

TEST(LogThrottle, LetsOneLineAnIntervalThroughAndCountsTheRest) {
  LogThrottle throttle(1s);
  const TimePoint t0{1h};
  EXPECT_EQ(throttle.admit(t0), 0u);
  EXPECT_EQ(throttle.admit(t0), std::nullopt);
  EXPECT_EQ(throttle.admit(t0 + 999ms), std::nullopt);
  EXPECT_EQ(throttle.suppressed(), 2u);
  EXPECT_EQ(throttle.admit(t0 + 1s), 2u);  // the count goes with the next line, once
  EXPECT_EQ(throttle.suppressed(), 0u);
  // The interval runs from the last line that passed, at t0 + 1s, so 500ms later is too early;
  // this one refusal is the 1 that t0 + 5s reports.
  EXPECT_EQ(throttle.admit(t0 + 1500ms), std::nullopt);
  EXPECT_EQ(throttle.admit(t0 + 5s), 1u);
  EXPECT_EQ(throttle.admit(t0 + 10s), 0u);
}

TEST(LogThrottle, AClockThatWentBackDoesNotSilenceTheSession) {
  LogThrottle throttle(1s);
  EXPECT_EQ(throttle.admit(TimePoint{1h}), 0u);
  // A time before the last passed line lets the line through and restarts the interval there,
  // which is why 500ms after it is refused again. Waiting for the old time to come round would
  // keep the log quiet for 11s.
  EXPECT_EQ(throttle.admit(TimePoint{1h - 10s}), 0u);
  EXPECT_EQ(throttle.admit(TimePoint{1h - 10s + 500ms}), std::nullopt);
}

TEST(SuppressedNote, SaysHowManyOrNothing) {
  EXPECT_EQ(suppressedNote(0), "");
  EXPECT_EQ(suppressedNote(1), " (1 earlier line of this session suppressed)");
  EXPECT_EQ(suppressedNote(18999), " (18999 earlier lines of this session suppressed)");
}

// ---- in the relay ----

using testing::registerDatagram;

// n sits in the last two bytes, so the MACs differ up to 65535 and n = 1000 (0x3e8) gives the
// 03:e8 ending the cases expect.
MacAddress nthMac(int n) { return {0x52, 0x54, 0, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }

struct FloodCase {
  const char* name;
  RelayConfig config;
  spdlog::level::level_enum level;
  std::string first;        // the line of the first Register begins so
  std::string afterSecond;  // the line of the first Register a second later begins so
};

class RegisterFlood : public testing::RelayTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(RegisterFlood, CostsOneLineASecondPlusTheCountOfTheRest) {
  const FloodCase& c = GetParam();
  tolvane::testing::LogCapture logs(logging::kRelayTarget);
  start(c.config);
  // Joining first makes this session 1 and the flooder session 2, the number the expected texts
  // carry.
  auto other = join(testing::kMacA);  // holds the only address of a pool of one
  auto flooder = connect();
  // A new MAC each time, so none of these is a repeat the relay logs at debug level.
  for (int i = 0; i < 1000; ++i) send(*flooder, registerDatagram(nthMac(i)));
  now_ += 1s;
  for (int i = 1000; i < 1010; ++i) send(*flooder, registerDatagram(nthMac(i)));
  flooder->end("gone");
  pump();

  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    const auto& m = record.message;
    // Session 2's established and ended lines are left out, so that the flood's own lines remain.
    if (record.level == c.level && m.find("session 2 ") != std::string::npos &&
        m.find("established") == std::string::npos && m.find("ended") == std::string::npos) {
      lines.push_back(m);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(c.first, 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("suppressed"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind(c.afterSecond, 0), 0u) << lines[1];
  // Of the 1000 Registers in the first second one passed, leaving 999. Number 1000 passes after
  // the step of 1s, and the 9 behind it are left for the ended line.
  EXPECT_TRUE(lines[1].ends_with(" (999 earlier lines of this session suppressed)")) << lines[1];
  // What came after the last line that passed is counted where the session ends.
  EXPECT_TRUE(logs.contains(tolvane::testing::info(
      "session 2 ended: gone; 1 sessions (9 lines of this session suppressed since its last one)")));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RegisterFlood,
    ::testing::Values(
        FloodCase{"Assigned", {}, spdlog::level::info, "session 2 registered 52:54:00:01:00:00, assigned 10.0.0.",
                  "session 2 registered 52:54:00:01:03:e8, assigned 10.0.0."},
        FloodCase{"ControlText", {.test = {.controlText = "{}"}}, spdlog::level::info,
                  "session 2 registered 52:54:00:01:00:00; answering with the configured control text",
                  "session 2 registered 52:54:00:01:03:e8; answering with the configured control text"},
        FloodCase{"NoAssign", {.test = {.noAssign = true}}, spdlog::level::info,
                  "session 2 registered 52:54:00:01:00:00; not assigning an address (--no-assign)",
                  "session 2 registered 52:54:00:01:03:e8; not assigning an address (--no-assign)"},
        FloodCase{"PoolExhausted", {.poolSize = 1}, spdlog::level::warn,
                  "address pool exhausted: all 1 addresses are held by sessions; session 2 (52:54:00:01:00:00) gets "
                  "no address",
                  "address pool exhausted: all 1 addresses are held by sessions; session 2 (52:54:00:01:03:e8) gets "
                  "no address"}),
    [](const auto& info) { return std::string(info.param.name); });


}  // namespace
}  // namespace tolvane::relay
