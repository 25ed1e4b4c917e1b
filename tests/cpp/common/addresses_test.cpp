#include "common/addresses.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace tolvane {
namespace {

struct FormatCase {
  MacAddress mac;
  const char* text;
};

class FormatMacTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatMacTest, LowercaseZeroPadded) {
  EXPECT_EQ(formatMac(GetParam().mac), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatMacTest,
                         ::testing::Values(FormatCase{{0x52, 0x54, 0x0A, 0x1B, 0x2C, 0x3D}, "52:54:0a:1b:2c:3d"},
                                           FormatCase{{0x52, 0x54, 0x00, 0x00, 0x01, 0x62}, "52:54:00:00:01:62"},
                                           FormatCase{{0x52, 0x54, 0xFF, 0xF0, 0x0F, 0x80}, "52:54:ff:f0:0f:80"}),
                         [](const auto& info) { return testing::macName(info.param.text); });

TEST(FormatIpv4, DecimalDottedQuadWithoutPadding) {
  EXPECT_EQ(formatIpv4({10, 0, 0, 2}), "10.0.0.2");
  EXPECT_EQ(formatIpv4({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(formatIpv4({255, 255, 255, 255}), "255.255.255.255");
}

}  // namespace
}  // namespace tolvane
