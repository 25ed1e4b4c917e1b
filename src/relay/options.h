#pragma once
// Command line of the relay executable.
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/logging.h"
#include "relay/nat_port.h"
#include "relay/relay.h"
#include "relay/text.h"

namespace tolvane::relay {

struct Options {
  asio::ip::udp::endpoint listen{asio::ip::make_address("127.0.0.1"), 4433};
  std::optional<std::string> certFile;
  std::optional<std::string> keyFile;
  // The generated certificate is kept here across restarts.
  std::optional<std::string> stateDir;
  // Print the kept certificate's hash and exit.
  bool showCertHash = false;
  // Test switch: with stateDir, the next certificate is made at start and
  // served this long after it, whatever the kept one's expiry.
  std::optional<std::chrono::seconds> certificateSwitchAfter;
  std::optional<std::string> tokenFile;
  std::vector<std::string> allowedOrigins;
  // New handshakes per second from one source address; 0: no limit.
  // 100: a lab that starts a hundred clients on one host at once is not held back.
  std::uint32_t handshakeRate = 100;
  std::optional<asio::ip::tcp::endpoint> metrics;
  std::optional<std::string> metricsTokenFile;
  logging::LogFormat logFormat = logging::LogFormat::Text;
  RelayConfig relay;
  // A TAP device to attach as one more switch port.
  std::optional<std::string> tap;
  // The NAT gateway port (libslirp, loaded only then).
  std::optional<NatSettings> nat;
  // Keep polling this long after each burst of work before sleeping:
  // lower forwarding latency for more CPU while traffic flows.
  std::chrono::microseconds busyPoll{0};
  // Forwarding threads; unset: defaultThreadCount().
  std::optional<std::size_t> threads;
  // New sessions fill a thread up to this many before the next takes them.
  std::size_t sessionsPerThread = 32;
  // Lost datagrams sent again while young enough to matter.
  transport::DatagramRepairSettings repair{};
  bool help = false;
  bool version = false;
};

// The arguments after the program name; an error text for bad ones.
// `--config FILE` is not among them: see configArguments(). A value follows
// its option (`--listen 0.0.0.0:4433`) or is joined to it by '='
// (`--listen=0.0.0.0:4433`). An option that takes a value never takes the
// next option's name as it: a forgotten value is an error, not a shift of
// every later option. An option of one value given twice is an error too,
// except that the command line may give once more what the first
// `fromConfigFile` arguments (a config file's) give.
std::variant<Options, std::string> parseOptions(std::span<const std::string_view> args,
                                                std::size_t fromConfigFile = 0);

// Whether `name` ("--listen") takes a value, so that a value is bound to its
// option alike on the command line and in a config file.
enum class OptionArity { Unknown, Flag, Value };
OptionArity optionArity(std::string_view name);

// What one option does to the options parsed so far (OptionParse, which
// also holds the name as written: "--help" or "-h"): an error text when its
// value is missing or bad.
struct OptionParse;
using ApplyOption = std::function<std::optional<std::string>(OptionParse&, std::optional<std::string_view> value)>;

enum class OptionKind {
  Flag,
  Value,   // given at most once (a config file's may be given once more on the command line)
  Values,  // may be given again and again
};

// One row of the relay's options: it drives the command line, the config
// file (whose key is the name without its leading "--") and the usage text.
struct OptionSpec {
  std::string_view name;       // "--listen"
  std::string_view shortName;  // "-h", or empty; not shown in the usage
  OptionKind kind;
  std::string_view valueName;  // "HOST:PORT" in the usage; empty for flags
  // Lines of help; the usage indents the second and later ones to the column.
  std::string_view help;
  // The usage shows this option on the line above, after that one's name:
  // options that go only together are explained once.
  bool sharesLineAbove = false;
  std::string_view heading;  // a line printed above this option's, or empty
  ApplyOption apply;

  std::string_view configKey() const { return name.substr(2); }
};

// Every option, in the order the usage shows them.
std::span<const OptionSpec> optionTable();
const OptionSpec* findOption(std::string_view name);

// The --help text, made from optionTable().
const std::string& usageText();

// A config file's text as arguments: one option a line, with or without
// its leading "--", its value after the first run of spaces or tabs (the
// rest of the line, so a value may hold spaces). Blank lines and lines
// starting with '#' are skipped. Every line is one complete option: a flag
// with a value, an option without its value or an unknown name is an error
// naming the line, so the file's arguments cannot take one from the
// command line after them.
std::variant<std::vector<std::string>, std::string> configArguments(std::string_view text);

// The arguments with a `--config FILE` replaced by the file's options, put
// first so that the command line has the last word; an error text when the
// file cannot be read or one of its lines is not a whole option.
struct ExpandedArguments {
  std::vector<std::string> args;
  std::size_t fromConfigFile = 0;  // how many of them, at the front, the file gave
};
std::variant<ExpandedArguments, std::string> expandConfigFile(std::vector<std::string> args);

// "HOST:PORT" with a numeric IPv4 host or a bracketed IPv6 one.
std::optional<asio::ip::udp::endpoint> parseListenAddress(std::string_view text);

inline constexpr std::size_t kMaxThreads = 64;
// The cores this process may run on, at most 16: beyond that one switch
// lock and the clients' own cores gain little.
std::size_t defaultThreadCount();

extern const char* const kVersion;

}  // namespace tolvane::relay
