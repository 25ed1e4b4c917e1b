/*
 * Checks that an IPv6 address is put in brackets before its port and an IPv4 address is not.
 */
#include "relay/text.h"

#include <gtest/gtest.h>

namespace tolvane::relay {
namespace {

TEST(FormatEndpoint, BracketsIpv6) {
  EXPECT_EQ(formatEndpoint({asio::ip::make_address("127.0.0.1"), 4433}), "127.0.0.1:4433");
  EXPECT_EQ(formatEndpoint({asio::ip::make_address("::1"), 0}), "[::1]:0");
}

}  // namespace
}  // namespace tolvane::relay
