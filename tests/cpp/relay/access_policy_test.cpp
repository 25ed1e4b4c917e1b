// Tokens from the token file and the origin check, decided on the CONNECT.
#include "relay/access_policy.h"

#include <gtest/gtest.h>

namespace tolvane::relay {
namespace {

// std::get throws std::bad_variant_access when parse returned its error string instead of a set,
// so use this helper only with texts that are valid token files.
TokenSet tokens(std::string_view text) { return std::get<TokenSet>(TokenSet::parse(text)); }

// The text mixes CRLF and LF line ends with leading spaces and a tab, and two tokens remain. The
// lookups of "alph" and "alphaa", one character short of and one past "alpha", show that contains
// matches whole tokens, not prefixes.
TEST(TokenSet, ReadsOneTokenALineSkippingBlankLinesCommentsAndSurroundingSpace) {
  const TokenSet set = tokens("# relay tokens\r\n  alpha \r\n\n\tbeta-2_x.y~\n# gamma\n");
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains("alpha"));
  EXPECT_TRUE(set.contains("beta-2_x.y~"));
  EXPECT_FALSE(set.contains("gamma"));
  EXPECT_FALSE(set.contains("alph"));
  EXPECT_FALSE(set.contains("alphaa"));
  EXPECT_FALSE(set.contains(""));
}

struct BadFileCase {
  std::string name;
  std::string text;
  std::string error;
};

class BadTokenFile : public ::testing::TestWithParam<BadFileCase> {};

// The full message is compared, so an error that echoed the offending token, such as "secret
// value", would fail here. The variant is checked with ASSERT first because std::get on the wrong
// alternative would throw.
TEST_P(BadTokenFile, IsRefusedWithAReasonThatQuotesNoToken) {
  const auto parsed = TokenSet::parse(GetParam().text);
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadTokenFile,
    ::testing::Values(
        BadFileCase{"Empty", "", "holds no token"},
        BadFileCase{"OnlyComments", "# none yet\n\n", "holds no token"},
        BadFileCase{"InnerSpace", "good\nsecret value\n",
                    "line 2: a token may hold only printable ASCII other than space, & = # % +"},
        BadFileCase{"Ampersand", "a&b", "line 1: a token may hold only printable ASCII other than space, & = # % +"},
        BadFileCase{"NonAscii", "t\xc3\xa9", "line 1: a token may hold only printable ASCII other than space, & = # % +"},
        BadFileCase{"TooLong", std::string(513, 'x'), "line 1: a token is at most 512 characters"}),
    [](const auto& info) { return info.param.name; });

TEST(ConstantTimeEqual, ComparesWholeTextsOfAnyLength) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abd", "abc"));
  EXPECT_FALSE(constantTimeEqual("ab", "abc"));
  // The explicit length 4 keeps the trailing NUL in the view; built from the literal alone, it
  // would stop at three characters and compare equal.
  EXPECT_FALSE(constantTimeEqual(std::string_view("abc\0", 4), "abc"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

struct DecisionCase {
  std::string name;
  bool withTokens;
  std::vector<std::string> origins;
  std::string path;
  std::optional<std::string> origin;
  int status;
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, AnswersTheConnect) {
  const auto& c = GetParam();
  AccessPolicy policy;
  // Without this call the policy keeps its initial state, in which any CONNECT passes the token
  // check, with or without a token.
  if (c.withTokens) policy.setTokens(tokens("s3cret\nother\n"));
  policy.setAllowedOrigins(c.origins);
  transport::ConnectRequest request{c.path, "relay:4433", std::nullopt, {}};
  if (c.origin) request.origin = *c.origin;
  EXPECT_EQ(policy.decide(request), c.status);
}

const std::vector<std::string> kApp{"https://app.example"};

// A missing or empty token gives 401, a token that is not in the set 403. The query key must match
// exactly, so "tokens=s3cret" counts as no token. An empty origin list turns the origin check off,
// and a request without an origin passes even when a list is set.
INSTANTIATE_TEST_SUITE_P(
    Requests, Decision,
    ::testing::Values(
        DecisionCase{"OpenRelay", false, {}, "/", std::nullopt, 200},
        DecisionCase{"OpenRelayIgnoresTokens", false, {}, "/?token=anything", std::nullopt, 200},
        DecisionCase{"Token", true, {}, "/?token=s3cret", std::nullopt, 200},
        DecisionCase{"SecondToken", true, {}, "/link?room=1&token=other", std::nullopt, 200},
        DecisionCase{"NoQuery", true, {}, "/", std::nullopt, 401},
        DecisionCase{"NoTokenItem", true, {}, "/?room=1&tokens=s3cret", std::nullopt, 401},
        DecisionCase{"EmptyToken", true, {}, "/?token=", std::nullopt, 401},
        DecisionCase{"WrongToken", true, {}, "/?token=s3cre", std::nullopt, 403},
        DecisionCase{"TokenPrefix", true, {}, "/?token=s3cretX", std::nullopt, 403},
        DecisionCase{"FirstTokenItemCounts", true, {}, "/?token=bad&token=s3cret", std::nullopt, 403},
        DecisionCase{"OriginNotChecked", false, {}, "/", "https://evil.example", 200},
        DecisionCase{"OriginAllowed", false, kApp, "/", "https://app.example", 200},
        DecisionCase{"OriginRefused", false, kApp, "/", "https://evil.example", 403},
        DecisionCase{"NoOriginNotABrowser", false, kApp, "/", std::nullopt, 200},
        DecisionCase{"AllowedOriginStillNeedsToken", true, kApp, "/", "https://app.example", 401}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane::relay
