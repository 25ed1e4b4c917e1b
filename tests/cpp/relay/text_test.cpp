#include "relay/text.h"

#include <gtest/gtest.h>

namespace tolvane::relay {
namespace {

TEST(Printable, EscapesWhatCouldForgeOrGarbleALogLine) {
  EXPECT_EQ(printable("/path?q=1"), "/path?q=1");
  EXPECT_EQ(printable("a\nb\r\x1b[31m"), "a\\x0ab\\x0d\\x1b[31m");
  EXPECT_EQ(printable("back\\slash"), "back\\x5cslash");
  EXPECT_EQ(printable(std::string_view("nul\0", 4)), "nul\\x00");
  EXPECT_EQ(printable(std::string(500, 'x')), std::string(200, 'x') + "...");
}

TEST(FormatEndpoint, BracketsIpv6) {
  EXPECT_EQ(formatEndpoint({asio::ip::make_address("127.0.0.1"), 4433}), "127.0.0.1:4433");
  EXPECT_EQ(formatEndpoint({asio::ip::make_address("::1"), 0}), "[::1]:0");
}

}  // namespace
}  // namespace tolvane::relay
