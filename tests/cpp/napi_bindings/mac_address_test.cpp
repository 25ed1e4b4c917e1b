#include "napi_bindings/mac_address.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/case_name.h"

namespace tolvane::napi {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

system_clock::time_point atNanos(long long nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(nanos)));
}

struct UrlHashCase {
  const char* name;
  const char* url;
  std::uint64_t hash;
};

class UrlHashTest : public ::testing::TestWithParam<UrlHashCase> {};

TEST_P(UrlHashTest, MatchesPolynomialHash) {
  EXPECT_EQ(urlHash(GetParam().url), GetParam().hash);
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlHashTest,
                         ::testing::Values(UrlHashCase{"Empty", "", 0}, UrlHashCase{"Abc", "abc", 96354},
                                           // Bytes above 0x7f count as unsigned (é is C3 A9).
                                           UrlHashCase{"HighBytesCountUnsigned", "\xc3\xa9", 0xc3ull * 31 + 0xa9},
                                           // 13 bytes of 0xff overflow 64 bits and wrap.
                                           UrlHashCase{"OverflowWraps", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
                                                       [] {
                                                         std::uint64_t h = 0;
                                                         for (int i = 0; i < 13; ++i) h = h * 31 + 0xff;
                                                         return h;
                                                       }()}),
                         testing::ByCaseName{});

TEST(ClockValueTest, CountsNanosecondsSinceEpoch) {
  EXPECT_EQ(clockValue(atNanos(0)), 0u);
  EXPECT_EQ(clockValue(atNanos(1'700'000'000'123'456'789)), 1'700'000'000'123'456'789u);
}

TEST(ClockValueTest, ClockBeforeEpochGivesZero) {
  EXPECT_EQ(clockValue(atNanos(-1)), 0u);
  EXPECT_EQ(clockValue(atNanos(-86'400'000'000'000)), 0u);
}

struct MacCase {
  const char* name;
  std::uint64_t clock;
  std::uint32_t processId;
  std::uint64_t seed;
  MacAddress mac;
};

class MacDerivationTest : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacDerivationTest, WorkedExample) {
  const auto& c = GetParam();
  std::uint64_t seed = macSeed(urlHash("abc"), c.clock, c.processId);
  EXPECT_EQ(seed, c.seed);
  EXPECT_EQ(macFromSeed(seed), c.mac);
  EXPECT_EQ(deriveMac("abc", atNanos(static_cast<long long>(c.clock)), c.processId), c.mac);
}

INSTANTIATE_TEST_SUITE_P(
    Abc, MacDerivationTest,
    ::testing::Values(MacCase{"ClockZeroPidZero", 0, 0, 0x17862, {0x52, 0x54, 0x00, 0x00, 0x01, 0x62}},
                      MacCase{"ClockZeroPid1234", 0, 1234, 0x4D200017862, {0x52, 0x54, 0x04, 0xD2, 0x01, 0x62}},
                      MacCase{"RealClockPid1234", 1700000000123456789ull, 1234, 0x1797982C3D84B577,
                              {0x52, 0x54, 0x98, 0x2C, 0x84, 0x77}},
                      // Only the unused seed bits (8-15, 24-31, 48-62) set: none may show.
                      MacCase{"UnusedBitsIgnored", 0x7FFF0000FF00FF00ull ^ 0x17862, 0, 0x7FFF0000FF00FF00ull,
                              {0x52, 0x54, 0x00, 0x00, 0x00, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MacDerivationTest, ClockBeforeEpochDependsOnlyOnUrlAndPid) {
  EXPECT_EQ(deriveMac("abc", atNanos(-5'000'000'000), 1234), deriveMac("abc", atNanos(0), 1234));
}

}  // namespace
}  // namespace tolvane::napi
