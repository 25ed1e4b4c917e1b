#include "relay/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace tolvane::relay {
namespace {

using namespace std::chrono_literals;

// Lets a case write its arguments as a braced list. The views refer to string literals, which
// outlive the call, while the vector itself is gone once it returns.
std::variant<Options, std::string> parse(std::vector<std::string_view> args) { return parseOptions(args); }

TEST(Options, DefaultsMatchTheDocumentedOnes) {
  const auto parsed = parse({});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const Options& o = std::get<Options>(parsed);
  EXPECT_EQ(formatEndpoint(o.listen), "127.0.0.1:4433");
  EXPECT_FALSE(o.certFile);
  EXPECT_EQ(o.relay.poolStart, (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(o.relay.poolSize, 253u);
  EXPECT_FALSE(o.relay.echo);
  EXPECT_EQ(o.relay.sessionTimeout, 45s);
  EXPECT_EQ(o.relay.maxSessions, 256u);
  EXPECT_FALSE(o.relay.test.noAssign || o.relay.test.controlText || o.relay.test.sendKind || o.relay.test.sendFrameSize ||
               o.relay.test.closeAfter);
  EXPECT_EQ(o.relay.test.ignoreFirst, 0u);
}

struct GoodCase {
  const char* name;
  std::vector<std::string_view> args;
  std::function<bool(const Options&)> check;
};

class GoodOptions : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodOptions, AreTakenAsGiven) {
  const auto parsed = parse(GetParam().args);
  // The streamed std::get runs only when the assertion fails, that is, when the variant holds the
  // reason; evaluated on success it would throw.
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
  EXPECT_TRUE(GetParam().check(std::get<Options>(parsed)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoodOptions,
    ::testing::Values(
        GoodCase{"ListenAnyPort", {"--listen", "127.0.0.1:0"},
                 [](const Options& o) { return formatEndpoint(o.listen) == "127.0.0.1:0"; }},
        GoodCase{"ListenIpv6", {"--listen", "[::1]:4433"},
                 [](const Options& o) { return formatEndpoint(o.listen) == "[::1]:4433"; }},
        GoodCase{"ListenJoinedByEquals", {"--listen=127.0.0.1:2"},
                 [](const Options& o) { return formatEndpoint(o.listen) == "127.0.0.1:2"; }},
        // A joined value is the value even when it looks like an option.
        GoodCase{"JoinedValueThatLooksLikeAnOption", {"--control-text=--echo", "--allow-origin=https://a=b.example"},
                 [](const Options& o) {
                   return o.relay.test.controlText == "--echo" && !o.relay.echo &&
                          o.allowedOrigins == std::vector<std::string>{"https://a=b.example"};
                 }},
        GoodCase{"JoinedEmptyValue", {"--control-text="}, [](const Options& o) { return o.relay.test.controlText == ""; }},
        GoodCase{"FlagsMayRepeat", {"--echo", "--echo"}, [](const Options& o) { return o.relay.echo; }},
        GoodCase{"CertAndKey", {"--cert", "c.pem", "--key", "k.pem"},
                 [](const Options& o) { return *o.certFile == "c.pem" && *o.keyFile == "k.pem"; }},
        GoodCase{"Pool", {"--pool-start", "192.168.7.1", "--pool-size", "65536"},
                 [](const Options& o) {
                   return o.relay.poolStart == Ipv4Address{192, 168, 7, 1} && o.relay.poolSize == 65536;
                 }},
        GoodCase{"PoolUpToTheLastAddress", {"--pool-start", "255.255.255.254", "--pool-size", "2"},
                 [](const Options& o) { return o.relay.poolSize == 2; }},
        GoodCase{"Echo", {"--echo"}, [](const Options& o) { return o.relay.echo; }},
        GoodCase{"Threads", {"--threads", "4"}, [](const Options& o) { return o.threads == 4u; }},
        GoodCase{"ThreadsDefault", {}, [](const Options& o) {
                   return !o.threads && defaultThreadCount() >= 1 && defaultThreadCount() <= 16;
                 }},
        GoodCase{"SessionsPerThread", {"--sessions-per-thread", "0"},
                 [](const Options& o) { return o.sessionsPerThread == 0; }},
        GoodCase{"SessionsPerThreadDefault", {}, [](const Options& o) { return o.sessionsPerThread == 32; }},
        GoodCase{"BusyPoll", {"--busy-poll-us", "100"},
                 [](const Options& o) { return o.busyPoll == std::chrono::microseconds(100); }},
        GoodCase{"RepairByDefault", {},
                 [](const Options& o) { return o.repair.enabled && o.repair.deadline == 0ms; }},
        GoodCase{"RepairDeadline", {"--repair-deadline-ms", "35"},
                 [](const Options& o) { return o.repair.enabled && o.repair.deadline == 35ms; }},
        GoodCase{"NoRepair", {"--no-repair"}, [](const Options& o) { return !o.repair.enabled; }},
        GoodCase{"OrderByDefault", {}, [](const Options& o) { return o.relay.order; }},
        GoodCase{"NoOrder", {"--no-order"}, [](const Options& o) { return !o.relay.order; }},
        GoodCase{"Limits", {"--session-timeout", "3", "--max-sessions", "1"},
                 [](const Options& o) { return o.relay.sessionTimeout == 3s && o.relay.maxSessions == 1; }},
        GoodCase{"TestSwitches",
                 {"--no-assign", "--control-text", "{\"a\": 1}", "--send-kind", "0xff", "--send-frame-size",
                  "229500", "--close-after", "0"},
                 [](const Options& o) {
                   return o.relay.test.noAssign && *o.relay.test.controlText == "{\"a\": 1}" && *o.relay.test.sendKind == 255 &&
                          *o.relay.test.sendFrameSize == 229500 && *o.relay.test.closeAfter == 0s;
                 }},
        GoodCase{"IgnoreFirst", {"--ignore-first", "3"}, [](const Options& o) { return o.relay.test.ignoreFirst == 3; }},
        GoodCase{"CertificateSwitchAfter", {"--state-dir", "/tmp/s", "--certificate-switch-after", "5"},
                 [](const Options& o) { return *o.certificateSwitchAfter == 5s; }},
        GoodCase{"IgnoreFirstAcceptsItsUpperBound", {"--ignore-first", "1000000"},
                 [](const Options& o) { return o.relay.test.ignoreFirst == 1000000; }},
        GoodCase{"IgnoreFirstAcceptsItsLowerBound", {"--ignore-first", "0"},
                 [](const Options& o) { return o.relay.test.ignoreFirst == 0; }},
        GoodCase{"EmptyControlText", {"--control-text", ""},
                 [](const Options& o) { return o.relay.test.controlText == std::string(); }},
        GoodCase{"Tap", {"--tap", "tap0"}, [](const Options& o) { return o.tap == "tap0"; }},
        GoodCase{"AllowSpoofing", {"--allow-spoofing"}, [](const Options& o) { return !o.relay.sourceGuard; }},
        // The server sits below the pool and the mask holds both.
        GoodCase{"DhcpDefaults", {"--dhcp"},
                 [](const Options& o) {
                   return o.relay.dhcp && o.relay.dhcp->serverAddress == Ipv4Address{10, 0, 0, 1} &&
                          o.relay.dhcp->subnetMask == Ipv4Address{255, 255, 255, 0} && !o.relay.dhcp->router &&
                          o.relay.dhcp->dns.empty();
                 }},
        GoodCase{"DhcpOnALargerPool", {"--pool-start", "172.16.0.10", "--pool-size", "1000", "--dhcp"},
                 [](const Options& o) { return o.relay.dhcp->subnetMask == Ipv4Address{255, 255, 252, 0}; }},  // 172.16.0.9-172.16.3.241
        GoodCase{"DhcpSettings",
                 {"--dhcp-router", "10.0.0.1", "--dhcp-dns", "9.9.9.9", "--dhcp-dns", "1.1.1.1", "--dhcp-lease",
                  "600", "--dhcp-mtu", "1400", "--dhcp-netmask", "255.255.0.0"},
                 [](const Options& o) {
                   return o.relay.dhcp && o.relay.dhcp->router == Ipv4Address{10, 0, 0, 1} &&
                          o.relay.dhcp->dns.size() == 2 && o.relay.dhcp->leaseTime == 600s &&
                          o.relay.dhcp->interfaceMtu == 1400 &&
                          o.relay.dhcp->subnetMask == Ipv4Address{255, 255, 0, 0};
                 }},
        GoodCase{"Help", {"--help"}, [](const Options& o) { return o.help; }},
        GoodCase{"Version", {"--version"}, [](const Options& o) { return o.version; }},
        GoodCase{"StateDir", {"--state-dir", "/var/lib/relay", "--show-cert-hash"},
                 [](const Options& o) { return *o.stateDir == "/var/lib/relay" && o.showCertHash; }},
        GoodCase{"Protection",
                 {"--token-file", "t", "--allow-origin", "https://a.example", "--allow-origin", "http://b:8080",
                  "--max-sessions-per-address", "4", "--max-macs-per-session", "8", "--handshake-rate", "0"},
                 [](const Options& o) {
                   return *o.tokenFile == "t" &&
                          o.allowedOrigins == std::vector<std::string>{"https://a.example", "http://b:8080"} &&
                          o.relay.maxSessionsPerAddress == 4 && o.relay.maxMacsPerSession == 8 && o.handshakeRate == 0;
                 }},
        GoodCase{"LogFormatTextByDefault", {}, [](const Options& o) { return o.logFormat == logging::LogFormat::Text; }},
        GoodCase{"LogFormatJson", {"--log-format=json"},
                 [](const Options& o) { return o.logFormat == logging::LogFormat::Json; }},
        GoodCase{"LogFormatText", {"--log-format", "text"},
                 [](const Options& o) { return o.logFormat == logging::LogFormat::Text; }},
        GoodCase{"MetricsOnLoopback", {"--metrics", "127.0.0.1:9100"},
                 [](const Options& o) { return o.metrics->port() == 9100 && !o.metricsTokenFile; }},
        GoodCase{"MetricsElsewhereWithToken", {"--metrics", "[::]:9100", "--metrics-token-file", "m"},
                 [](const Options& o) { return o.metrics->address().is_v6() && *o.metricsTokenFile == "m"; }}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::vector<std::string_view> args;
};

class BadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, AreRefusedWithAReason) {
  const auto parsed = parse(GetParam().args);
  // Has to end the test on failure, since the std::get below throws when the variant holds
  // Options.
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_FALSE(std::get<std::string>(parsed).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadOptions,
    ::testing::Values(BadCase{"Unknown", {"--frobnicate"}}, BadCase{"MissingValue", {"--listen"}},
                      BadCase{"ListenWithoutPort", {"--listen", "127.0.0.1"}},
                      BadCase{"ListenHostName", {"--listen", "localhost:4433"}},
                      BadCase{"ListenIpv6WithoutBrackets", {"--listen", "::1:4433"}},
                      BadCase{"ListenPortTooLarge", {"--listen", "127.0.0.1:65536"}},
                      BadCase{"ListenHexPort", {"--listen", "127.0.0.1:0x10"}},
                      BadCase{"CertWithoutKey", {"--cert", "c.pem"}},
                      BadCase{"PoolStartNotAnAddress", {"--pool-start", "10.0.0"}},
                      BadCase{"PoolStartOctetTooLarge", {"--pool-start", "10.0.0.256"}},
                      BadCase{"PoolSizeZero", {"--pool-size", "0"}},
                      BadCase{"PoolSizeTooLarge", {"--pool-size", "65537"}},
                      BadCase{"PoolPastTheEnd", {"--pool-start", "255.255.255.255", "--pool-size", "2"}},
                      BadCase{"NegativeTimeout", {"--session-timeout", "-1"}},
                      BadCase{"ZeroTimeout", {"--session-timeout", "0"}},
                      BadCase{"ZeroSessions", {"--max-sessions", "0"}},
                      BadCase{"KindTooLarge", {"--send-kind", "256"}},
                      BadCase{"FrameTooLarge", {"--send-frame-size", "229501"}},
                      BadCase{"NotANumber", {"--close-after", "soon"}},
                      BadCase{"BusyPollTooLong", {"--busy-poll-us", "10001"}},
                      BadCase{"NoThreads", {"--threads", "0"}},
                      BadCase{"TooManyThreads", {"--threads", "65"}},
                      BadCase{"SessionsPerThreadTooMany", {"--sessions-per-thread", "65537"}},
                      BadCase{"RepairDeadlineTooLong", {"--repair-deadline-ms", "10001"}},
                      BadCase{"NumberWithTail", {"--max-sessions", "10x"}},
                      BadCase{"IgnoreFirstTooMany", {"--ignore-first", "1000001"}},
                      BadCase{"CertificateSwitchAfterWithoutStateDir", {"--certificate-switch-after", "5"}},
                      BadCase{"CertificateSwitchAfterZero", {"--state-dir", "/tmp/s", "--certificate-switch-after", "0"}},
                      BadCase{"IgnoreFirstNegative", {"--ignore-first", "-1"}},
                      BadCase{"IgnoreFirstMissing", {"--ignore-first"}},
                      BadCase{"StateDirWithCert", {"--state-dir", "d", "--cert", "c", "--key", "k"}},
                      BadCase{"ShowHashWithoutCertificate", {"--show-cert-hash"}},
                      BadCase{"OriginWithPath", {"--allow-origin", "https://a.example/"}},
                      BadCase{"OriginWithoutScheme", {"--allow-origin", "a.example"}},
                      BadCase{"MetricsNotLoopbackWithoutToken", {"--metrics", "0.0.0.0:9100"}},
                      BadCase{"MetricsTokenWithoutMetrics", {"--metrics-token-file", "m"}},
                      BadCase{"LogFormatUnknown", {"--log-format", "xml"}},
                      BadCase{"LogFormatUpperCase", {"--log-format", "JSON"}},
                      BadCase{"MacsPerSessionZero", {"--max-macs-per-session", "0"}},
                      BadCase{"ConfigInsideConfig", {"--config", "other.conf"}},
                      BadCase{"TapNameTooLong", {"--tap", "a-very-long-device-name"}},
                      BadCase{"DhcpNetmaskWithAHole", {"--dhcp-netmask", "255.0.255.0"}},
                      BadCase{"DhcpServerInsideThePool", {"--dhcp", "--dhcp-server", "10.0.0.7"}},
                      BadCase{"DhcpDnsFiveTimes", {"--dhcp-dns", "1.1.1.1", "--dhcp-dns", "1.1.1.1", "--dhcp-dns",
                                                   "1.1.1.1", "--dhcp-dns", "1.1.1.1", "--dhcp-dns", "1.1.1.1"}},
                      BadCase{"DhcpMtuTooSmall", {"--dhcp-mtu", "100"}},
                      BadCase{"DhcpOptionWithEcho", {"--dhcp-router", "10.0.0.1", "--echo"}},
                      BadCase{"DhcpNetmaskNotHoldingThePool", {"--pool-size", "300", "--dhcp-netmask", "255.255.255.0"}},
                      BadCase{"DhcpServerAtTheNetworkAddress", {"--dhcp-server", "10.0.0.0"}},
                      BadCase{"ValueForgottenBeforeAValuedOption", {"--listen", "--pool-size", "3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What is refused of how options are written, with the exact text users see.
// `fromFile`: how many of the arguments, at the front, a config file gave.
struct SpellingCase {
  const char* name;
  std::vector<std::string_view> args;
  std::size_t fromFile;
  const char* error;  // nullptr: accepted
};

class Spelling : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(Spelling, IsAcceptedOrRefusedWithThisText) {
  const auto& c = GetParam();
  const auto parsed = parseOptions(c.args, c.fromFile);
  if (!c.error) {
    EXPECT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Spelling,
    ::testing::Values(
        SpellingCase{"SecondListen", {"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"}, 0, "--listen may be given once"},
        SpellingCase{"SecondListenJoined", {"--listen=127.0.0.1:1", "--listen", "127.0.0.1:2"}, 0, "--listen may be given once"},
        SpellingCase{"SecondNumber", {"--ignore-first", "1", "--ignore-first", "1"}, 0, "--ignore-first may be given once"},
        SpellingCase{"SecondKey", {"--cert", "c", "--key", "k", "--key", "k2"}, 0, "--key may be given once"},
        SpellingCase{"TwiceInTheFile", {"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"}, 4, "--listen may be given once"},
        SpellingCase{"TwiceOnTheCommandLineAfterTheFile",
                     {"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2", "--listen", "127.0.0.1:3"}, 2,
                     "--listen may be given once"},
        SpellingCase{"CommandLineOverTheFile", {"--listen", "127.0.0.1:1", "--listen=127.0.0.1:2"}, 2, nullptr},
        SpellingCase{"RepeatableOrigins", {"--allow-origin=https://a.example", "--allow-origin", "https://b.example"}, 0, nullptr},
        SpellingCase{"FlagWithValue", {"--echo=yes"}, 0, "--echo takes no value"},
        SpellingCase{"UnknownJoined", {"--frobnicate=1"}, 0, "unknown option \"--frobnicate\""},
        SpellingCase{"JoinedValueBadAsAValue", {"--listen="}, 0, "--listen expects HOST:PORT (IPv6 as [::1]:4433), not \"\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Options, TheCommandLineReplacesAConfigFileValue) {
  const std::vector<std::string_view> args{"--listen", "127.0.0.1:1", "--pool-size", "9", "--listen=127.0.0.1:2"};
  const auto parsed = parseOptions(args, 4);
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
  EXPECT_EQ(std::get<Options>(parsed).listen.port(), 2);
  EXPECT_EQ(std::get<Options>(parsed).relay.poolSize, 9u);
}

// A line gives one or two arguments: the name, with -- put in front if missing, and whatever
// follows the blanks after it as a single value. Indentation, trailing blanks, a carriage return,
// empty lines and lines whose first visible character is # drop out. Blanks and quotes inside the
// value stay as they are, so {"type": "x"} arrives whole without any quoting around it.
TEST(ConfigArguments, OneOptionALineWithOrWithoutDashesAndTheRestOfTheLineAsValue) {
  const auto parsed = configArguments(
      "# relay\n  listen 0.0.0.0:4433\r\n\n--echo\ncontrol-text  {\"type\": \"x\"}  \n\t# indented comment\n");
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(parsed)) << std::get<std::string>(parsed);
  EXPECT_EQ(std::get<std::vector<std::string>>(parsed),
            (std::vector<std::string>{"--listen", "0.0.0.0:4433", "--echo", "--control-text", "{\"type\": \"x\"}"}));
}

TEST(Options, EveryOptionInTheUsageTextIsKnownWithItsArity) {
  const std::string_view usage = usageText();
  std::size_t count = 0;
  for (auto at = usage.find("  --"); at != std::string_view::npos; at = usage.find("  --", at + 1)) {
    const auto name = usage.substr(at + 2, usage.find_first_of(" \n", at + 2) - at - 2);
    EXPECT_NE(optionArity(name), OptionArity::Unknown) << name;
    ++count;
  }
  EXPECT_GT(count, 30u);
}

// The usage is made from the table: each option shows on its own line (or
// on the one above it shares), with its value's name and every line of its
// help.
TEST(OptionTable, DrivesTheUsageText) {
  const std::string& usage = usageText();
  const auto rows = optionTable();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const OptionSpec& row = rows[i];
    std::string shown(row.name);
    if (!row.valueName.empty()) shown += " " + std::string(row.valueName);
    const std::string lineStart = row.sharesLineAbove ? " " + shown : "\n  " + shown;
    const auto at = usage.find(lineStart + (row.sharesLineAbove ? " " : ""));
    ASSERT_NE(at, std::string::npos) << row.name;
    if (row.sharesLineAbove) {
      EXPECT_TRUE(row.help.empty()) << row.name;
      continue;
    }
    std::string_view help = row.help;
    for (std::size_t from = at; !help.empty();) {
      const auto line = help.substr(0, help.find('\n'));
      from = usage.find(std::string(line) + "\n", from);
      EXPECT_NE(from, std::string::npos) << row.name << ": " << line;
      help.remove_prefix(std::min(help.size(), line.size() + 1));
    }
    if (!row.heading.empty()) {
      EXPECT_NE(usage.find(std::string(row.heading) + "\n  " + shown), std::string::npos) << row.name;
    }
  }
  EXPECT_TRUE(usage.starts_with("usage: tolvane-relay [options]\n"));
  EXPECT_TRUE(usage.ends_with("  --help                   show this text\n"));
}

// A config file takes every option under its key, and a value-taking one
// gets its value from the rest of the line.
TEST(OptionTable, EveryOptionIsTakenFromAConfigFileUnderItsKey) {
  for (const OptionSpec& row : optionTable()) {
    const bool valued = row.kind != OptionKind::Flag;
    const auto parsed = configArguments(std::string(row.configKey()) + (valued ? " v a l" : "") + "\n");
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(parsed)) << row.name;
    std::vector<std::string> expected{std::string(row.name)};
    if (valued) expected.emplace_back("v a l");
    EXPECT_EQ(std::get<std::vector<std::string>>(parsed), expected);
  }
}

// Only the options the table calls repeatable may be given twice.
TEST(OptionTable, OnlyRepeatableOptionsMayBeGivenTwice) {
  std::size_t repeatable = 0;
  for (const OptionSpec& row : optionTable()) {
    if (row.kind == OptionKind::Flag) continue;
    const std::vector<std::string_view> twice{row.name, "1", row.name, "1"};
    const auto parsed = parseOptions(twice);
    const std::string once = std::string(row.name) + " may be given once";
    const bool refusedAsRepeated =
        std::holds_alternative<std::string>(parsed) && std::get<std::string>(parsed) == once;
    EXPECT_EQ(refusedAsRepeated, row.kind == OptionKind::Value) << row.name;
    repeatable += row.kind == OptionKind::Values;
  }
  EXPECT_EQ(repeatable, 5u);  // --allow-origin, --dhcp-dns, --nat-allow, --nat-deny, --nat-forward
}

// `--config FILE` gives the file's options first, so the command line's
// come after them and have the last word.
TEST(ExpandConfigFile, PutsTheFilesOptionsFirstOrSaysWhyNot) {
  const auto file = std::filesystem::temp_directory_path() / ("relay-config-" + std::to_string(::getpid()));
  std::ofstream(file) << "listen 127.0.0.1:1\necho\n";
  const std::string name = file.string();
  const auto expanded = expandConfigFile({"--pool-size", "9", "--config", name, "--listen=127.0.0.1:2"});
  ASSERT_TRUE(std::holds_alternative<ExpandedArguments>(expanded)) << std::get<std::string>(expanded);
  const auto& got = std::get<ExpandedArguments>(expanded);
  EXPECT_EQ(got.args, (std::vector<std::string>{"--listen", "127.0.0.1:1", "--echo", "--pool-size", "9",
                                                "--listen=127.0.0.1:2"}));
  EXPECT_EQ(got.fromConfigFile, 3u);

  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"--config", name, "--config=" + name}, "--config may be given once"},
      {{"--config"}, "--config needs a file name"},
      {{"--config="}, "--config needs a file name"},
  };
  for (const auto& c : refused) {
    const auto result = expandConfigFile(c.args);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.error;
    EXPECT_EQ(std::get<std::string>(result), c.error);
  }
  std::ofstream(file) << "echo\nlisten\n";
  const auto bad = expandConfigFile({"--config", name});
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad), "config file " + name + ": line 2: --listen needs a value");
  std::filesystem::remove(file);
  EXPECT_TRUE(std::holds_alternative<std::string>(expandConfigFile({"--config", name})));
}

TEST(Options, ADhcpPoolJustBelowTheBroadcastAddressIsFine) {
  const auto parsed = parse({"--dhcp", "--pool-size", "253"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
  EXPECT_EQ(std::get<Options>(parsed).relay.dhcp->subnetMask, (Ipv4Address{255, 255, 255, 0}));
}

TEST(Options, TheRefusedDhcpCombinationsSayWhy) {
  const struct {
    std::vector<std::string_view> args;
    std::string_view why;
  } cases[] = {
      {{"--echo", "--dhcp"}, "--echo returns every frame to its sender, so DHCP would never be answered"},
      {{"--dhcp", "--dhcp-server", "192.168.0.1"}, "share no network (only netmask 0.0.0.0 holds both)"},
      {{"--dhcp-server", "10.0.0.255"}, "--dhcp-server 10.0.0.255 is the broadcast address of 10.0.0.0/24"},
      {{"--dhcp-server", "10.0.1.1", "--dhcp-netmask", "255.255.255.0"},
       "--dhcp-netmask 255.255.255.0 does not hold the pool 10.0.0.2-10.0.0.254 and --dhcp-server 10.0.1.1"},
      {{"--dhcp", "--pool-size", "254"}, "the pool 10.0.0.2-10.0.0.255 holds the broadcast address of 10.0.0.0/24"},
      {{"--token-file", "--dhcp"}, "--token-file needs a value, not the option \"--dhcp\""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.why;
    EXPECT_NE(std::get<std::string>(parsed).find(c.why), std::string::npos) << std::get<std::string>(parsed);
  }
}

// The NAT gateway takes the last address below the segment's broadcast
// and its DNS forwarder the one below, the default pool ending before
// them; DHCP offers them as router and name server unless those are given.
TEST(Options, TheNatPortTakesItsPlaceOnTheSegment) {
  const struct {
    std::vector<std::string_view> args;
    Ipv4Address gateway;
    Ipv4Address dns;
    std::uint32_t poolSize;
    std::optional<Ipv4Address> router;
    std::vector<Ipv4Address> offeredDns;
  } cases[] = {
      {{"--nat"}, {10, 0, 0, 254}, {10, 0, 0, 253}, 251, std::nullopt, {}},
      {{"--nat", "--dhcp"}, {10, 0, 0, 254}, {10, 0, 0, 253}, 251, Ipv4Address{10, 0, 0, 254}, {{10, 0, 0, 253}}},
      {{"--nat", "--dhcp", "--dhcp-router", "10.0.0.1", "--dhcp-dns", "9.9.9.9"},
       {10, 0, 0, 254}, {10, 0, 0, 253}, 251, Ipv4Address{10, 0, 0, 1}, {{9, 9, 9, 9}}},
      {{"--nat", "--pool-start", "192.168.7.10", "--pool-size", "20"}, {192, 168, 7, 254}, {192, 168, 7, 253}, 20,
       std::nullopt, {}},
      {{"--nat-gateway", "10.0.0.1", "--nat-dns", "10.0.0.3", "--pool-start", "10.0.0.10", "--pool-size", "200"},
       {10, 0, 0, 1}, {10, 0, 0, 3}, 200, std::nullopt, {}},
      {{"--nat-dns", "10.0.0.1", "--pool-start", "10.0.0.10", "--pool-size", "244"}, {10, 0, 0, 254}, {10, 0, 0, 1},
       244, std::nullopt, {}},
      // DHCP's netmask for 10.0.0.1-10.0.0.101 is a /25.
      {{"--nat-allow", "192.168.1.0/24", "--dhcp", "--pool-size", "100"}, {10, 0, 0, 126}, {10, 0, 0, 125}, 100,
       Ipv4Address{10, 0, 0, 126}, {{10, 0, 0, 125}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    const auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
    const Options& o = std::get<Options>(parsed);
    ASSERT_TRUE(o.nat);
    EXPECT_EQ(o.nat->gateway, c.gateway);
    EXPECT_EQ(o.nat->dns, c.dns);
    EXPECT_EQ(o.relay.poolSize, c.poolSize);
    if (o.relay.dhcp) {
      EXPECT_EQ(o.relay.dhcp->router, c.router);
      EXPECT_EQ(o.relay.dhcp->dns, c.offeredDns);
    }
  }
  EXPECT_FALSE(std::get<Options>(parse({})).nat) << "off unless asked for";
}

TEST(Options, TheRefusedNatCombinationsSayWhy) {
  const struct {
    std::vector<std::string_view> args;
    std::string_view why;
  } cases[] = {
      {{"--nat", "--pool-size", "253"}, "--nat-gateway 10.0.0.254 lies inside the pool 10.0.0.2-10.0.0.254"},
      {{"--nat", "--pool-size", "252"}, "--nat-dns 10.0.0.253 lies inside the pool 10.0.0.2-10.0.0.253"},
      {{"--nat-gateway", "10.0.1.1"}, "--nat-gateway 10.0.1.1 lies outside the segment 10.0.0.0/24"},
      {{"--nat-gateway", "10.0.0.255"}, "--nat-gateway 10.0.0.255 is the broadcast address of 10.0.0.0/24"},
      {{"--nat-dns", "10.0.0.0"}, "--nat-dns 10.0.0.0 is the network address of 10.0.0.0/24"},
      {{"--nat-gateway", "10.0.0.5"}, "--nat-gateway 10.0.0.5 lies inside the pool 10.0.0.2-10.0.0.254"},
      {{"--nat-gateway", "10.0.0.200", "--pool-start", "10.0.0.190", "--pool-size", "10"}, "--nat-dns 10.0.0.199 lies"},
      {{"--nat-dns", "10.0.0.254"}, "--nat-gateway and --nat-dns need two addresses"},
      {{"--nat", "--dhcp", "--nat-gateway", "10.0.0.9", "--pool-start", "10.0.0.10", "--pool-size", "100"},
       "--nat-gateway 10.0.0.9 is the DHCP server's address"},
      {{"--nat", "--echo"}, "--echo and --nat do not go together"},
      {{"--nat-forward", "8080:10.0.1.2:80"}, "--nat-forward 8080:10.0.1.2:80: 10.0.1.2 is no guest's address of 10.0.0.0/24"},
      {{"--nat-forward", "8080:10.0.0.253:80"}, "10.0.0.253 is no guest's address"},
      {{"--nat-allow", "10.0.0.0/33"}, "--nat-allow expects CIDR[:PORTS]"},
      {{"--nat-deny", "10.1.0.0/8"}, "--nat-deny 10.1.0.0/8: the address has bits beyond the /8 prefix"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.why;
    EXPECT_NE(std::get<std::string>(parsed).find(c.why), std::string::npos) << std::get<std::string>(parsed);
  }
}

// A config file's arguments come before the command line's: each line must
// be a whole option, or its value would be the file's next line or the
// command line's first argument.
TEST(ConfigArguments, EveryLineIsOneWholeOptionOrAnErrorNamingTheLine) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"echo --dhcp\n", "line 1: --echo takes no value, not \"--dhcp\""},
      {"listen 127.0.0.1:1\ntoken-file\n", "line 2: --token-file needs a value"},
      {"token-file  \t\n", "line 1: --token-file needs a value"},
      {"token-file --dhcp\n", "line 1: --token-file needs a value, not the option \"--dhcp\""},
      {"# x\nlisten-on 0.0.0.0:1\n", "line 2: unknown option \"listen-on\""},
  };
  for (const auto& c : cases) {
    const auto parsed = configArguments(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
    EXPECT_EQ(std::get<std::string>(parsed), c.error);
  }
}

TEST(ConfigArguments, AFileValueNeverTakesACommandLineOption) {
  auto fileArgs = std::get<std::vector<std::string>>(configArguments("dhcp\npool-size 10\n"));
  fileArgs.emplace_back("--echo");  // the command line after the file
  const std::vector<std::string_view> args(fileArgs.begin(), fileArgs.end());
  const auto parsed = parseOptions(args);
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_NE(std::get<std::string>(parsed).find("--echo"), std::string::npos) << std::get<std::string>(parsed);
}

// The second line has dashes but no name after them. Lines are numbered from 1, and the error
// replaces the whole result, including the valid echo before it.
TEST(ConfigArguments, ALineThatNamesNoOptionIsAnErrorNamingTheLine) {
  const auto parsed = configArguments("echo\n-- 1\n");
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed), "line 2: not an option name");
}

}  // namespace
}  // namespace tolvane::relay
