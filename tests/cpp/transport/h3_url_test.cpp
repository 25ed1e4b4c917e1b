// URL handling of the WebTransport client.
#include <gtest/gtest.h>

#include "transport/h3/url.h"

namespace tolvane::transport::h3 {
namespace {

// One accepted URL with the parts expected from it. `name` becomes the test's suffix, so it must
// be unique in the table and use only letters, digits or underscores.
struct GoodUrl {
  const char* name;
  const char* url;
  const char* host;
  std::uint16_t port;
  const char* authority;
  const char* path;
};
class GoodUrlTest : public ::testing::TestWithParam<GoodUrl> {};
TEST_P(GoodUrlTest, Parses) {
  const auto& c = GetParam();
  auto parsed = parseWebTransportUrl(c.url);
  // The error text is read only if the assertion fails; stopping here also keeps the std::get
  // below from throwing on the wrong alternative.
  ASSERT_TRUE(std::holds_alternative<WebTransportUrl>(parsed)) << std::get<UrlError>(parsed).description;
  const auto& url = std::get<WebTransportUrl>(parsed);
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.port, c.port);
  EXPECT_EQ(url.authority, c.authority);
  EXPECT_EQ(url.pathAndQuery, c.path);
}
INSTANTIATE_TEST_SUITE_P(
    Table, GoodUrlTest,
    ::testing::Values(GoodUrl{"HostOnly", "https://relay.example", "relay.example", 443, "relay.example", "/"},
                      GoodUrl{"PortAndPath", "https://127.0.0.1:4433/link", "127.0.0.1", 4433, "127.0.0.1:4433", "/link"},
                      GoodUrl{"Query", "https://h:1/p/q?x=1&y", "h", 1, "h:1", "/p/q?x=1&y"},
                      GoodUrl{"QueryWithoutPath", "https://h?x", "h", 443, "h", "/?x"},
                      GoodUrl{"FragmentDropped", "https://h/p#frag", "h", 443, "h", "/p"},
                      GoodUrl{"Ipv6", "https://[::1]:4433/", "::1", 4433, "[::1]:4433", "/"},
                      GoodUrl{"Ipv6DefaultPort", "https://[2001:DB8::1]/x", "2001:db8::1", 443, "[2001:db8::1]", "/x"},
                      GoodUrl{"CaseFolded", "HTTPS://Relay.Example:443/Path", "relay.example", 443, "relay.example:443",
                              "/Path"},
                      GoodUrl{"EmptyPortIsDefault", "https://h:/", "h", 443, "h", "/"}),
    [](const auto& info) { return std::string(info.param.name); });

// A URL that must be refused, paired with the whole error text.
struct BadUrl {
  const char* name;
  const char* url;
  const char* description;
};
class BadUrlTest : public ::testing::TestWithParam<BadUrl> {};
TEST_P(BadUrlTest, IsRejectedWithADescription) {
  auto parsed = parseWebTransportUrl(GetParam().url);
  ASSERT_TRUE(std::holds_alternative<UrlError>(parsed));
  // Compares the full description, so rewording a parser message means updating the table too.
  EXPECT_EQ(std::get<UrlError>(parsed).description, GetParam().description);
}
// Several rows pin down which check answers. Text before the first colon counts as the scheme, so
// "relay.example:4433" reports scheme 'relay.example' rather than a missing one. "https:relay" has
// a valid scheme but no "//", so it fails for want of a host. Port 65536 is one past the 16-bit
// maximum, and 0 is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Table, BadUrlTest,
    ::testing::Values(BadUrl{"Http", "http://relay.example/", "unsupported URL scheme 'http'"},
                      BadUrl{"Wss", "wss://relay.example/", "unsupported URL scheme 'wss'"},
                      BadUrl{"NoScheme", "relay.example:4433", "unsupported URL scheme 'relay.example'"},
                      BadUrl{"Empty", "", "URL has no scheme"},
                      BadUrl{"NoHost", "https:///path", "URL has no host"},
                      BadUrl{"NoSlashes", "https:relay", "URL has no host"},
                      BadUrl{"OnlyPort", "https://:4433/", "URL has no host"},
                      BadUrl{"PortTooLarge", "https://h:65536/", "URL has an invalid port"},
                      BadUrl{"PortZero", "https://h:0/", "URL has an invalid port"},
                      BadUrl{"PortNotNumeric", "https://h:44a/", "URL has an invalid port"},
                      BadUrl{"UnterminatedIpv6", "https://[::1/", "URL has an unterminated IPv6 address"},
                      BadUrl{"GarbageAfterIpv6", "https://[::1]x/", "URL has an invalid authority"},
                      BadUrl{"UserInfo", "https://user:secret@h/", "URL with user information is not supported"},
                      BadUrl{"Space", "https://h /", "URL contains spaces or control characters"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::transport::h3
