// Tokens from the token file and the origin check, decided on the CONNECT.
#include "relay/access_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/url_redaction.h"
#include "protocol/log_capture.h"
#include "support/race.h"

namespace tolvane::relay {
namespace {

// std::get throws std::bad_variant_access when parse returned its error string instead of a set,
// so use this helper only with texts that are valid token files.
TokenSet tokens(std::string_view text) { return std::get<TokenSet>(TokenSet::parse(text)); }

// `name:token` names a token; the first ':' ends the name, and an empty name
// keeps a token with a ':' in it whole.
TEST(TokenSet, ReadsNamedTokensAndTokensWithAColonAfterAnEmptyName) {
  const TokenSet set = tokens("lab-team.1:alpha\n:be:ta\nplain\n");
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set.nameOf(*set.find("alpha")), "lab-team.1");
  EXPECT_EQ(set.nameOf(*set.find("be:ta")), "");
  EXPECT_EQ(set.nameOf(*set.find("plain")), "");
  EXPECT_FALSE(set.contains("lab-team.1:alpha"));
  EXPECT_FALSE(set.contains("lab-team.1"));
  EXPECT_FALSE(set.contains(":be:ta"));
}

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
        BadFileCase{"TooLong", std::string(513, 'x'), "line 1: a token is at most 512 characters"},
        BadFileCase{"NameWithoutToken", "ok\nteam:\n", "line 2: no token after the name"},
        BadFileCase{"NameTooLong", std::string(65, 'n') + ":t", "line 1: a token name is at most 64 characters"},
        BadFileCase{"NameWithASlash", "a/b:t",
                    "line 1: a token name may hold only letters, digits, '.', '_' and '-' (a token with a ':' in it "
                    "goes after an empty name: \":to:ken\")"},
        BadFileCase{"TokenPartChecked", "team:a&b",
                    "line 1: a token may hold only printable ASCII other than space, & = # % +"}),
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
  std::string refusal;  // what the refusal line gives as the reason; "" when admitted
};

const asio::ip::udp::endpoint kPeer{asio::ip::make_address("192.0.2.7"), 5000};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, AnswersTheConnectAndLogsEachRefusal) {
  const auto& c = GetParam();
  tolvane::testing::LogCapture capture(logging::kRelayTarget);
  AccessPolicy policy;
  if (c.withTokens) policy.setTokens(tokens("s3cret\nother\nlab:named\n"));
  policy.setAllowedOrigins(c.origins);
  transport::ConnectRequest request{c.path, "relay:4433", std::nullopt, kPeer};
  if (c.origin) request.origin = *c.origin;
  EXPECT_EQ(policy.decide(request), c.status);
  std::vector<tolvane::testing::LogRecord> expected;
  if (!c.refusal.empty()) expected.push_back({spdlog::level::warn, "refusing session from 192.0.2.7:5000: " + c.refusal});
  EXPECT_EQ(capture.records(), expected);
}

const std::vector<std::string> kApp{"https://app.example"};

INSTANTIATE_TEST_SUITE_P(
    Requests, Decision,
    ::testing::Values(
        DecisionCase{"OpenRelay", false, {}, "/", std::nullopt, 200, ""},
        DecisionCase{"OpenRelayIgnoresTokens", false, {}, "/?token=anything", std::nullopt, 200, ""},
        DecisionCase{"Token", true, {}, "/?token=s3cret", std::nullopt, 200, ""},
        DecisionCase{"SecondToken", true, {}, "/link?room=1&token=other", std::nullopt, 200, ""},
        DecisionCase{"NoQuery", true, {}, "/", std::nullopt, 401, "no token (401)"},
        DecisionCase{"NoTokenItem", true, {}, "/?room=1&tokens=s3cret", std::nullopt, 401, "no token (401)"},
        DecisionCase{"EmptyToken", true, {}, "/?token=", std::nullopt, 401, "no token (401)"},
        DecisionCase{"WrongToken", true, {}, "/?token=s3cre", std::nullopt, 403, "wrong token (403)"},
        DecisionCase{"TokenPrefix", true, {}, "/?token=s3cretX", std::nullopt, 403, "wrong token (403)"},
        DecisionCase{"FirstTokenItemCounts", true, {}, "/?token=bad&token=s3cret", std::nullopt, 403, "wrong token (403)"},
        // A '#' ends the request target's query: nothing after it is a token.
        DecisionCase{"QueryBehindHash", true, {}, "/#?token=s3cret", std::nullopt, 401, "no token (401)"},
        DecisionCase{"TokenItemBehindHash", true, {}, "/?room=1#&token=s3cret", std::nullopt, 401, "no token (401)"},
        DecisionCase{"TokenCutAtHash", true, {}, "/?token=s3cret#x", std::nullopt, 200, ""},
        DecisionCase{"TokenValueBehindHash", true, {}, "/?token=#s3cret", std::nullopt, 401, "no token (401)"},
        DecisionCase{"OriginNotChecked", false, {}, "/", "https://evil.example", 200, ""},
        DecisionCase{"OriginAllowed", false, kApp, "/", "https://app.example", 200, ""},
        DecisionCase{"OriginRefused", false, kApp, "/", "https://evil.example", 403, "origin not allowed (403)"},
        DecisionCase{"NoOriginNotABrowser", false, kApp, "/", std::nullopt, 200, ""},
        DecisionCase{"AllowedOriginStillNeedsToken", true, kApp, "/", "https://app.example", 401, "no token (401)"},
        DecisionCase{"NamedToken", true, {}, "/?token=named", std::nullopt, 200, ""},
        DecisionCase{"NameIsNoToken", true, {}, "/?token=lab", std::nullopt, 403, "wrong token (403)"},
        DecisionCase{"OriginRefusedNamesAGoodToken", true, kApp, "/?token=named", "https://evil.example", 403,
                     "origin not allowed (403) (token lab)"},
        DecisionCase{"OriginRefusedWithAWrongToken", true, kApp, "/?token=nope", "https://evil.example", 403,
                     "origin not allowed (403)"}),
    [](const auto& info) { return info.param.name; });

// A SIGHUP that drops a token ends the sessions it let in: the relay asks
// which targets the new rules still accept, and counts admissions by name.
TEST(AccessPolicy, TellsWhichSessionsTheNewTokensStillAcceptAndCountsNamedAdmissions) {
  AccessPolicy policy;
  policy.setTokens(tokens("lab:kept\nold:gone\n"));
  EXPECT_EQ(policy.decide({"/?token=kept", "relay:4433", std::nullopt, kPeer}), 200);
  EXPECT_EQ(policy.decide({"/?token=kept", "relay:4433", std::nullopt, kPeer}), 200);
  EXPECT_EQ(policy.decide({"/?token=gone", "relay:4433", std::nullopt, kPeer}), 200);
  EXPECT_EQ(policy.tokenName("/?token=gone"), "old");
  policy.setTokens(tokens("lab:kept\n"));
  EXPECT_TRUE(policy.tokenStillAccepted("/x?token=kept"));
  EXPECT_FALSE(policy.tokenStillAccepted("/x?token=gone"));
  EXPECT_FALSE(policy.tokenStillAccepted("/x"));
  EXPECT_EQ(policy.admittedByToken(), (std::map<std::string, std::uint64_t>{{"lab", 2}, {"old", 1}}));
  policy.setTokens(std::nullopt);  // an open relay keeps every session
  EXPECT_TRUE(policy.tokenStillAccepted("/x"));
}

// A flood of refused CONNECTs costs ten lines a second, and the next line
// that passes counts those held back.
TEST(RefusalLog, ThrottlesLinesAndCountsThoseHeldBack) {
  tolvane::testing::LogCapture capture(logging::kRelayTarget);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  AccessPolicy policy([&now] { return now; });
  policy.setTokens(tokens("s3cret\n"));
  const transport::ConnectRequest request{"/?token=nope", "relay:4433", std::nullopt, kPeer};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(policy.decide(request), 403);
  now += RefusalLog::kInterval;
  EXPECT_EQ(policy.decide({"/", "relay:4433", std::nullopt, kPeer}), 401);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "refusing session from 192.0.2.7:5000: wrong token (403)",
                                    "refusing session from 192.0.2.7:5000: no token (401); 3 earlier refusals suppressed",
                                }));
  EXPECT_EQ(policy.counters().wrongToken, 4u);  // the counters miss none
}

// What the relay logs of a session's target is the same whatever the bytes
// of the token that admission took from it: no token byte reaches a log
// line. Every target made of up to six of these pieces is tried.
TEST(TokenInTheLog, RedactedTargetDoesNotDependOnTheTokensBytes) {
  const std::vector<std::string> pieces{"/", "?", "#", "&", "=", "token=", "t?k=n", "@"};
  std::size_t withToken = 0;
  std::vector<std::size_t> choice;
  for (std::size_t length = 1; length <= 6; ++length) {
    choice.assign(length, 0);
    for (;;) {
      std::string target;
      for (const auto i : choice) target += pieces[i];
      if (const auto token = queryToken(target); token && !token->empty()) {
        ++withToken;
        const auto at = static_cast<std::size_t>(token->data() - target.data());
        EXPECT_EQ(target.find('#'), target.find('#', at + token->size())) << target << ": token after a '#'";
        std::string other = target;
        for (std::size_t i = at; i < at + token->size(); ++i) other[i] = other[i] == 'x' ? 'y' : 'x';
        ASSERT_EQ(redactUrl(target), redactUrl(other)) << target;
      }
      std::size_t digit = 0;
      while (digit < length && ++choice[digit] == pieces.size()) choice[digit++] = 0;
      if (digit == length) break;
    }
  }
  EXPECT_GT(withToken, 1000u);  // the pieces do make targets that carry a token
}

// Targets a hostile client may send: the token shows in no log line,
// whether the target admits it or not.
TEST(TokenInTheLog, HostileTargetsShowNoToken) {
  constexpr std::string_view kToken = "s3cret";
  for (const std::string target :
       {"/?token=s3cret", "/#?token=s3cret", "/?a=1#token=s3cret", "/?token=s3cret#", "/?x=1?token=s3cret",
        "/?token=a=s3cret", "/?s3cret", "/?&&token=s3cret&", "/#s3cret", "/##token=s3cret", "/?#?#token=s3cret",
        "https://u:s3cret@relay/?token=s3cret#s3cret"}) {
    EXPECT_EQ(redactUrl(target).find(kToken), std::string::npos) << target << " shown as " << redactUrl(target);
  }
}

// Forwarding threads decide CONNECTs while the main thread replaces the
// tokens (SIGHUP). Every set published holds "kept", never "gone": each
// decision must come out as under one whole set, and no count may be lost.
TEST(AccessPolicyThreads, DecideWhileTheTokensAreReplaced) {
  constexpr int kReaders = 3;
  constexpr int kRoundsEach = 3000;
  auto tokenFile = [](int round) {
    std::string text = "kept\n";
    // Sets of different sizes: each replacement frees the previous one's storage.
    for (int i = 0; i < 20 + round % 40; ++i) text += "round-" + std::to_string(round) + "-" + std::to_string(i) + "\n";
    return text;
  };
  AccessPolicy policy;
  policy.setTokens(tokens(tokenFile(0)));
  const std::vector<std::pair<std::string, int>> requests{{"/?token=kept", 200}, {"/?token=gone", 403}, {"/", 401}};

  std::vector<int> wrongAnswers(kReaders, 0);
  // Replacements go on for as long as the readers decide (bounded by their rounds).
  const int published = tolvane::testing::raceReadersAgainstWriter(
      kReaders,
      [&](int r) {
        for (int round = 0; round < kRoundsEach; ++round) {
          for (const auto& [path, status] : requests) {
            if (policy.decide({path, "relay:4433", std::nullopt, {}}) != status) ++wrongAnswers[r];
          }
        }
      },
      [&](int n) { policy.setTokens(tokens(tokenFile(n))); });

  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(wrongAnswers[r], 0) << "reader " << r;
  const AccessCounters counters = policy.counters();
  EXPECT_EQ(counters.wrongToken, std::uint64_t{kReaders} * kRoundsEach);
  EXPECT_EQ(counters.missingToken, std::uint64_t{kReaders} * kRoundsEach);
  EXPECT_GT(published, 0);
}

// Tokens and origins are replaced as one: a decision never takes the tokens
// of one configuration with the origins of another.
TEST(AccessPolicyThreads, NeverMixesTwoConfigurations) {
  constexpr int kReaders = 3;
  constexpr int kRoundsEach = 3000;
  const AccessRules a{tokens("token-a\n"), {"https://a.example"}};
  const AccessRules b{tokens("token-b\n"), {"https://b.example"}};
  AccessPolicy policy;
  policy.setRules(a);
  struct Probe {
    std::string path;
    std::string origin;
    bool admissible;  // under one of the two configurations
  };
  const std::vector<Probe> probes{{"/?token=token-a", "https://a.example", true},
                                  {"/?token=token-b", "https://b.example", true},
                                  {"/?token=token-a", "https://b.example", false},
                                  {"/?token=token-b", "https://a.example", false}};

  std::vector<int> mixed(kReaders, 0);
  std::vector<int> admitted(kReaders, 0);
  tolvane::testing::raceReadersAgainstWriter(
      kReaders,
      [&](int r) {
        for (int round = 0; round < kRoundsEach; ++round) {
          for (const auto& probe : probes) {
            const int status = policy.decide({probe.path, "relay:4433", probe.origin, {}});
            if (status == 200) ++admitted[r];
            if (status == 200 && !probe.admissible) ++mixed[r];
            if (status != 200 && status != 403) ++mixed[r];
          }
        }
      },
      [&](int n) { policy.setRules(n % 2 ? b : a); });

  std::uint64_t admittedAll = 0;
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(mixed[r], 0) << "reader " << r;
    admittedAll += admitted[r];
  }
  const AccessCounters counters = policy.counters();
  EXPECT_EQ(counters.badOrigin + counters.wrongToken + admittedAll, std::uint64_t{kReaders} * kRoundsEach * probes.size());
}

}  // namespace
}  // namespace tolvane::relay
