#include "relay/options.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

#include "protocol/chunking.h"
#include "relay/text_file.h"

namespace tolvane::relay {

const char* const kVersion = TOLVANE_VERSION;

// The options parsed so far, and what the checks across options need to
// know beyond them.
struct OptionParse {
  Options options;
  std::string_view name;
  bool dhcpServerGiven = false;
  bool dhcpMaskGiven = false;
  bool poolSizeGiven = false;
  bool natGatewayGiven = false;
  bool natDnsGiven = false;
};

namespace {

constexpr std::uint64_t kMaxSeconds = 7 * 24 * 3600;
constexpr std::uint64_t kMaxIgnoredDatagrams = 1'000'000;
// The usage's column for help texts, after two spaces of indent.
constexpr std::size_t kNameWidth = 25;

// Takes the whole text as one unsigned number no larger than max. A sign, a blank, an empty text,
// a trailing character or a value too large for 64 bits gives nullopt.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max, bool allowHex = false) {
  std::uint64_t value = 0;
  int base = 10;
  // from_chars does not accept a 0x prefix, so it is cut off here: "0x1f" becomes "1f" in base 16,
  // 31. A bare "0x" is too short for this branch and fails below, where decimal parsing stops at
  // the x.
  if (allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first character it cannot use, so "4433x" yields 4433 with no
  // error; comparing end with the end of the text is what refuses it.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

using Result = std::optional<std::string>;
using Value = std::optional<std::string_view>;

ApplyOption flag(void (*set)(Options&)) {
  return [set](OptionParse& p, Value) -> Result {
    set(p.options);
    return std::nullopt;
  };
}

// A number from `min` to `max`; hexadecimal too where `allowHex`.
ApplyOption number(std::uint64_t min, std::uint64_t max, void (*set)(Options&, std::uint64_t), bool allowHex = false) {
  return [=](OptionParse& p, Value text) -> Result {
    if (!text) return fmt::format("{} needs a value", p.name);
    const auto parsed = parseUnsigned(*text, max, allowHex);
    if (!parsed || *parsed < min) return fmt::format("{} expects a number from {} to {}, not \"{}\"", p.name, min, max, *text);
    set(p.options, *parsed);
    return std::nullopt;
  };
}

// A file or directory name, which may not be empty.
ApplyOption path(std::string_view what, std::optional<std::string> Options::*field) {
  return [=](OptionParse& p, Value text) -> Result {
    if (!text || text->empty()) return fmt::format("{} needs a {} name", p.name, what);
    p.options.*field = std::string(*text);
    return std::nullopt;
  };
}

// An IPv4 address of the DHCP server's settings; any of them turns DHCP on.
ApplyOption dhcpAddress(std::optional<std::string> (*set)(OptionParse&, Ipv4Address, std::string_view text)) {
  return [=](OptionParse& p, Value text) -> Result {
    const auto address = text ? parseIpv4(*text) : std::nullopt;
    if (!address) return fmt::format("{} expects an IPv4 address A.B.C.D{}", p.name, text ? fmt::format(", not \"{}\"", *text) : "");
    return set(p, *address, *text);
  };
}

DhcpSettings& dhcpOf(Options& options) {
  return options.relay.dhcp ? *options.relay.dhcp : options.relay.dhcp.emplace();
}

Result listenOn(OptionParse& p, Value text) {
  if (!text) return std::string("--listen needs a value");
  const auto endpoint = parseListenAddress(*text);
  if (!endpoint) return fmt::format("--listen expects HOST:PORT (IPv6 as [::1]:4433), not \"{}\"", *text);
  p.options.listen = *endpoint;
  return std::nullopt;
}

Result poolStart(OptionParse& p, Value text) {
  if (!text) return std::string("--pool-start needs a value");
  const auto address = parseIpv4(*text);
  if (!address) return fmt::format("--pool-start expects an IPv4 address A.B.C.D, not \"{}\"", *text);
  p.options.relay.poolStart = *address;
  return std::nullopt;
}

Result allowOrigin(OptionParse& p, Value text) {
  if (!text || text->empty()) return std::string("--allow-origin needs an origin such as https://app.example");
  if (text->find("://") == std::string_view::npos || text->back() == '/') {
    return fmt::format("--allow-origin expects an origin such as https://app.example (no path), not \"{}\"", *text);
  }
  p.options.allowedOrigins.emplace_back(*text);
  return std::nullopt;
}

Result metricsOn(OptionParse& p, Value text) {
  if (!text) return std::string("--metrics needs a value");
  const auto endpoint = parseListenAddress(*text);
  if (!endpoint) return fmt::format("--metrics expects ADDR:PORT (IPv6 as [::1]:9100), not \"{}\"", *text);
  p.options.metrics = asio::ip::tcp::endpoint(endpoint->address(), endpoint->port());
  return std::nullopt;
}

Result tapDevice(OptionParse& p, Value text) {
  if (!text || text->empty() || text->size() > 15) return std::string("--tap needs a device name of 1 to 15 characters");
  p.options.tap = std::string(*text);
  return std::nullopt;
}

NatSettings& natOf(Options& options) { return options.nat ? *options.nat : options.nat.emplace(); }

// An address of the NAT port's; any of its options turns it on.
ApplyOption natAddress(void (*set)(OptionParse&, Ipv4Address)) {
  return [set](OptionParse& p, Value text) -> Result {
    const auto address = text ? parseIpv4(*text) : std::nullopt;
    if (!address) return fmt::format("{} expects an IPv4 address A.B.C.D{}", p.name, text ? fmt::format(", not \"{}\"", *text) : "");
    set(p, *address);
    return std::nullopt;
  };
}

// A --nat-allow or --nat-deny.
ApplyOption natRule(bool allow) {
  return [allow](OptionParse& p, Value text) -> Result {
    if (!text) return fmt::format("{} needs a value", p.name);
    auto rule = parseNatRule(*text, allow);
    if (auto* error = std::get_if<std::string>(&rule)) return *error;
    natOf(p.options).rules.push_back(std::get<NatRule>(std::move(rule)));
    return std::nullopt;
  };
}

Result natForward(OptionParse& p, Value text) {
  if (!text) return std::string("--nat-forward needs a value");
  auto forward = parseNatForward(*text);
  if (auto* error = std::get_if<std::string>(&forward)) return *error;
  natOf(p.options).forwards.push_back(std::get<NatForward>(std::move(forward)));
  return std::nullopt;
}

Result controlText(OptionParse& p, Value text) {
  if (!text) return std::string("--control-text needs a value");
  if (text->size() > 4096) return std::string("--control-text is limited to 4096 bytes");
  p.options.relay.test.controlText = std::string(*text);
  return std::nullopt;
}

Result logFormat(OptionParse& p, Value text) {
  if (text == "text") {
    p.options.logFormat = logging::LogFormat::Text;
  } else if (text == "json") {
    p.options.logFormat = logging::LogFormat::Json;
  } else {
    return fmt::format("--log-format expects text or json{}", text ? fmt::format(", not \"{}\"", *text) : "");
  }
  return std::nullopt;
}

Result configOnlyOnTheCommandLine(OptionParse&, Value) {
  return std::string("--config may be given only on the command line");
}

using K = OptionKind;

const std::vector<OptionSpec>& table() {
  static const std::vector<OptionSpec> options{
      {"--listen", "", K::Value, "HOST:PORT",
       "UDP address (default 127.0.0.1:4433; port 0 picks one; IPv6 as [::1]:4433)", false, "", listenOn},
      {"--cert", "", K::Value, "FILE",
       "PEM certificate chain and private key (default: a fresh self-signed\n"
       "ECDSA P-256 certificate valid for 14 days)",
       false, "", path("file", &Options::certFile)},
      {"--key", "", K::Value, "FILE", "", true, "", path("file", &Options::keyFile)},
      {"--pool-start", "", K::Value, "A.B.C.D", "first assigned address (default 10.0.0.2)", false, "", poolStart},
      {"--pool-size", "", K::Value, "N", "number of addresses (default 253, at most 65536)", false, "",
       [](OptionParse& p, Value text) -> Result {
         p.poolSizeGiven = true;
         return number(1, AddressPool::kMaxSize,
                       [](Options& o, std::uint64_t n) { o.relay.poolSize = static_cast<std::uint32_t>(n); })(p, text);
       }},
      {"--echo", "", K::Flag, "", "return frames and chunks to their sender instead of switching", false, "",
       flag([](Options& o) { o.relay.echo = true; })},
      {"--session-timeout", "", K::Value, "S", "close sessions silent for S seconds (default 45)", false, "",
       number(1, kMaxSeconds, [](Options& o, std::uint64_t n) { o.relay.sessionTimeout = std::chrono::seconds(n); })},
      {"--max-sessions", "", K::Value, "N", "most sessions at once (default 256)", false, "",
       number(1, 65536, [](Options& o, std::uint64_t n) { o.relay.maxSessions = n; })},
      {"--threads", "", K::Value, "N",
       "forwarding threads, each with its own socket on the port\n"
       "(default: the number of cores, at most 16; at most 64)",
       false, "", number(1, kMaxThreads, [](Options& o, std::uint64_t n) { o.threads = static_cast<std::size_t>(n); })},
      {"--sessions-per-thread", "", K::Value, "N",
       "new sessions fill one thread up to N before the next thread\n"
       "takes them, so a small relay switches without hand-overs\n"
       "between threads (default 32; 0: spread from the first one)",
       false, "",
       number(0, 65536, [](Options& o, std::uint64_t n) { o.sessionsPerThread = static_cast<std::size_t>(n); })},
      {"--busy-poll-us", "", K::Value, "N",
       "keep polling N microseconds after each burst of work before\n"
       "sleeping: lower latency, more CPU while traffic flows (default 0,\n"
       "at most 10000)",
       false, "", number(0, 10000, [](Options& o, std::uint64_t n) { o.busyPoll = std::chrono::microseconds(n); })},
      {"--repair-deadline-ms", "", K::Value, "N",
       "send a datagram the path lost again while younger than N ms\n"
       "(default 0: twice QUIC's probe timeout, at least twice the\n"
       "smoothed round trip and 20 ms)",
       false, "", number(0, 10000, [](Options& o, std::uint64_t n) { o.repair.deadline = std::chrono::milliseconds(n); })},
      {"--no-repair", "", K::Flag, "", "never send a lost datagram again", false, "",
       flag([](Options& o) { o.repair.enabled = false; })},
      {"--no-order", "", K::Flag, "",
       "do not agree to clients' in-order delivery per flow (the \"order\"\n"
       "extension): frames pass on in the order they arrive",
       false, "", flag([](Options& o) { o.relay.order = false; })},
      {"--state-dir", "", K::Value, "DIR",
       "keep the generated certificate and key in DIR (made with mode 0700)\n"
       "and reuse them across restarts; the next one is made three days\n"
       "before the switch to it, a day before expiry; also the address\n"
       "leases and the clients served, told at once after a restart",
       false, "", path("directory", &Options::stateDir)},
      {"--show-cert-hash", "", K::Flag, "",
       "print the SHA-256 of the kept (--state-dir) or given (--cert)\n"
       "certificate, as clients pin it, and exit; a second line holds the\n"
       "kept next certificate's once it is made",
       false, "", flag([](Options& o) { o.showCertHash = true; })},
      {"--token-file", "", K::Value, "FILE",
       "sessions must present one of these tokens (one a line) as\n"
       "?token=... in the URL: 401 without, 403 with a wrong one\n"
       "(a line \"name:token\" names it for logs and metrics; \":to:ken\" is a\n"
       "token holding ':'; SIGHUP rereads it and ends withdrawn tokens' sessions)",
       false, "", path("file", &Options::tokenFile)},
      {"--allow-origin", "", K::Values, "ORIGIN",
       "browser sessions must come from this origin (repeatable;\n"
       "default: the origin is not checked)",
       false, "", allowOrigin},
      {"--max-sessions-per-address", "", K::Value, "N", "most sessions from one IP address (default 0: no own bound)",
       false, "", number(0, 65536, [](Options& o, std::uint64_t n) { o.relay.maxSessionsPerAddress = n; })},
      {"--max-macs-per-session", "", K::Value, "N",
       "MACs one session may appear under besides its registered one\n"
       "(default 64; frames from further ones are dropped)",
       false, "", number(1, 4096, [](Options& o, std::uint64_t n) { o.relay.maxMacsPerSession = n; })},
      {"--allow-spoofing", "", K::Flag, "",
       "let sessions send from any MAC and IPv4 address, as labs that\n"
       "test spoofing need (default: only from their own)",
       false, "", flag([](Options& o) { o.relay.sourceGuard = false; })},
      {"--handshake-rate", "", K::Value, "N",
       "new QUIC handshakes per second from one address (default 100,\n"
       "0: no limit)",
       false, "", number(0, 100000, [](Options& o, std::uint64_t n) { o.handshakeRate = static_cast<std::uint32_t>(n); })},
      {"--metrics", "", K::Value, "ADDR:PORT",
       "Prometheus metrics over HTTP at http://ADDR:PORT/metrics\n"
       "(loopback only, unless --metrics-token-file is given)",
       false, "", metricsOn},
      {"--metrics-token-file", "", K::Value, "FILE", "require \"Authorization: Bearer <token>\" with a token from FILE",
       false, "", path("file", &Options::metricsTokenFile)},
      {"--log-format", "", K::Value, "FORMAT",
       "log lines on standard error as text (default) or json: one object\n"
       "a line with time, level, logger, message and, where a line has\n"
       "them, fields of its own (a refusal's reason, address, token_name)",
       false, "", logFormat},
      // Read before parsing (see configArguments()); here for the usage and
      // so that a config file naming it is told why not.
      {"--config", "", K::Value, "FILE",
       "read options from FILE, one a line (\"listen 0.0.0.0:4433\");\n"
       "options on the command line come after them",
       false, "", configOnlyOnTheCommandLine},
      {"--version", "", K::Flag, "", "show the version", false, "", flag([](Options& o) { o.version = true; })},
      {"--tap", "", K::Value, "NAME",
       "attach the TAP device NAME (created if missing; needs CAP_NET_ADMIN)\n"
       "as one more switch port: the host's network stack joins the segment",
       false, "", tapDevice},
      {"--nat", "", K::Flag, "",
       "a gateway to the outside as one more switch port (libslirp, no\n"
       "privilege): guests' TCP, UDP and ping leave through the relay's own\n"
       "sockets, DNS at its forwarder goes to the host's resolver; the relay\n"
       "host, loopback, link-local and private ranges are refused",
       false, "", flag([](Options& o) { natOf(o); })},
      {"--nat-gateway", "", K::Value, "A.B.C.D",
       "the gateway's address (default: the last below the segment's\n"
       "broadcast, 10.0.0.254; the default pool ends before it)",
       false, "", natAddress([](OptionParse& p, Ipv4Address a) {
         natOf(p.options).gateway = a;
         p.natGatewayGiven = true;
       })},
      {"--nat-dns", "", K::Value, "A.B.C.D",
       "its DNS forwarder's, to the host's resolver (default: the one below\n"
       "the gateway, 10.0.0.253)",
       false, "", natAddress([](OptionParse& p, Ipv4Address a) {
         natOf(p.options).dns = a;
         p.natDnsGiven = true;
       })},
      {"--nat-allow", "", K::Values, "CIDR[:PORTS]",
       "let guests reach these addresses (and ports: 80,443,8000-8099)\n"
       "although refused by default; repeatable, the first match decides",
       false, "", natRule(true)},
      {"--nat-deny", "", K::Values, "CIDR[:PORTS]", "refuse these as well; repeatable, in order with --nat-allow", false,
       "", natRule(false)},
      {"--nat-forward", "", K::Values, "HOSTPORT:GUESTIP:PORT",
       "TCP connections to the host's HOSTPORT go to GUESTIP:PORT on the\n"
       "segment (ADDR:HOSTPORT:GUESTIP:PORT: on ADDR only); repeatable",
       false, "", natForward},
      {"--dhcp", "", K::Flag, "", "answer DHCP: each session's guest is given the session's address", false, "",
       flag([](Options& o) { dhcpOf(o); })},
      {"--dhcp-server", "", K::Value, "A.B.C.D", "the DHCP server's address (default: the one below the pool)", false,
       "", dhcpAddress([](OptionParse& p, Ipv4Address a, std::string_view) -> Result {
         dhcpOf(p.options).serverAddress = a;
         p.dhcpServerGiven = true;
         return std::nullopt;
       })},
      {"--dhcp-netmask", "", K::Value, "M", "netmask offered (default: the smallest holding pool and server)", false,
       "", dhcpAddress([](OptionParse& p, Ipv4Address a, std::string_view text) -> Result {
         const std::uint32_t mask = toUint32(a);
         if (mask == 0 || (~mask & (~mask + 1)) != 0)
           return fmt::format("--dhcp-netmask expects a netmask such as 255.255.255.0, not \"{}\"", text);
         dhcpOf(p.options).subnetMask = a;
         p.dhcpMaskGiven = true;
         return std::nullopt;
       })},
      {"--dhcp-router", "", K::Value, "A.B.C.D", "gateway offered (default: none)", false, "",
       dhcpAddress([](OptionParse& p, Ipv4Address a, std::string_view) -> Result {
         dhcpOf(p.options).router = a;
         return std::nullopt;
       })},
      {"--dhcp-dns", "", K::Values, "A.B.C.D", "name server offered; up to 4 times (default: none)", false, "",
       dhcpAddress([](OptionParse& p, Ipv4Address a, std::string_view) -> Result {
         auto& dhcp = dhcpOf(p.options);
         if (dhcp.dns.size() == DhcpSettings::kMaxDnsServers) return std::string("--dhcp-dns may be given at most 4 times");
         dhcp.dns.push_back(a);
         return std::nullopt;
       })},
      {"--dhcp-lease", "", K::Value, "S", "lease time in seconds (default 3600)", false, "",
       number(60, kMaxSeconds, [](Options& o, std::uint64_t n) { dhcpOf(o).leaseTime = std::chrono::seconds(n); })},
      {"--dhcp-mtu", "", K::Value, "N", "interface MTU offered, 576-9000 (default: none)", false, "",
       number(576, 9000, [](Options& o, std::uint64_t n) { dhcpOf(o).interfaceMtu = static_cast<std::uint16_t>(n); })},
      {"--no-assign", "", K::Flag, "", "never answer Register", false, "test switches:",
       flag([](Options& o) { o.relay.test.noAssign = true; })},
      {"--control-text", "", K::Value, "TEXT", "answer Register with this control text instead of Assigned", false, "",
       controlText},
      {"--send-kind", "", K::Value, "K",
       "after Register, send one datagram of kind K (0-255 or 0x00-0xff), body \"x\"", false, "",
       number(0, 255, [](Options& o, std::uint64_t n) { o.relay.test.sendKind = static_cast<std::uint8_t>(n); }, true)},
      {"--send-frame-size", "", K::Value, "N", "after Register, send one frame of N bytes (byte i is i % 251)", false,
       "", number(0, protocol::kMaxFrameSize, [](Options& o, std::uint64_t n) { o.relay.test.sendFrameSize = n; })},
      {"--close-after", "", K::Value, "S", "close each session S seconds after it was established", false, "",
       number(0, kMaxSeconds, [](Options& o, std::uint64_t n) { o.relay.test.closeAfter = std::chrono::seconds(n); })},
      {"--certificate-switch-after", "", K::Value, "S",
       "with --state-dir: make the next certificate at start and serve it\n"
       "S seconds later",
       false, "",
       number(1, kMaxSeconds, [](Options& o, std::uint64_t n) { o.certificateSwitchAfter = std::chrono::seconds(n); })},
      {"--ignore-first", "", K::Value, "N",
       "drop the first N datagrams of every session unread, as if lost\n"
       "on the path (at most 1000000)",
       false, "",
       number(0, kMaxIgnoredDatagrams, [](Options& o, std::uint64_t n) { o.relay.test.ignoreFirst = static_cast<std::uint32_t>(n); })},
      {"--help", "-h", K::Flag, "", "show this text", false, "", flag([](Options& o) { o.help = true; })},
  };
  return options;
}

std::string renderUsage() {
  std::string usage = "usage: tolvane-relay [options]\n";
  const auto& options = table();
  for (std::size_t i = 0; i < options.size(); ++i) {
    const OptionSpec& option = options[i];
    if (!option.heading.empty()) usage += fmt::format("{}\n", option.heading);
    std::string names = std::string(option.name);
    if (!option.valueName.empty()) names += fmt::format(" {}", option.valueName);
    // Options shown with this one follow on its line.
    for (; i + 1 < options.size() && options[i + 1].sharesLineAbove; ++i) {
      names += fmt::format(" {}", options[i + 1].name);
      if (!options[i + 1].valueName.empty()) names += fmt::format(" {}", options[i + 1].valueName);
    }
    // A name too long for the column keeps two spaces before its help.
    const std::size_t width = names.size() < kNameWidth ? kNameWidth : names.size() + 2;
    usage += fmt::format("  {:<{}}", names, width);
    std::string_view help = option.help;
    for (bool first = true; first || !help.empty(); first = false) {
      const auto end = help.find('\n');
      if (!first) usage += std::string(kNameWidth + 2, ' ');
      usage += fmt::format("{}\n", help.substr(0, end));
      help.remove_prefix(end == std::string_view::npos ? help.size() : end + 1);
    }
  }
  return usage;
}

// Why `value` cannot be the value of `name` (which takes one): it is the
// next option's name, so the real value was forgotten.
std::optional<std::string> optionNameAsValue(std::string_view name, std::string_view value) {
  if (optionArity(value) == OptionArity::Unknown) return std::nullopt;
  return fmt::format("{} needs a value, not the option \"{}\"", name, value);
}

std::string formatNetwork(std::uint32_t network, std::uint32_t mask) {
  return fmt::format("{}/{}", formatIpv4(fromUint32(network)), std::popcount(mask));
}

// The NAT port's two addresses on the segment: the DHCP network (or,
// without --dhcp, the smallest of /24 or more that holds the pool), the
// gateway at its last address below the broadcast and the DNS forwarder
// just below, unless given (the default pool then ends before them); they
// are also the router and the name server DHCP offers unless those are given.
std::optional<std::string> settleNat(OptionParse& parse) {
  Options& options = parse.options;
  RelayConfig& relay = options.relay;
  NatSettings& nat = *options.nat;
  if (relay.echo) return std::string("--echo returns every frame to its sender: --echo and --nat do not go together");
  const std::uint32_t first = toUint32(relay.poolStart);
  const std::uint32_t last = first + relay.poolSize - 1;
  std::uint32_t mask = 0xFFFFFF00u;
  if (relay.dhcp) {
    mask = toUint32(relay.dhcp->subnetMask);
  } else {
    while (mask != 0 && (first & mask) != (last & mask)) mask <<= 1;
  }
  if (mask == 0 || mask > 0xFFFFFFF8u) {
    return fmt::format("--nat needs a segment of at least 8 addresses around the pool, not netmask {}",
                       formatIpv4(fromUint32(mask)));
  }
  const std::uint32_t network = first & mask;
  const std::uint32_t broadcast = network | ~mask;
  const std::string segment = formatNetwork(network, mask);
  if (!parse.natGatewayGiven) nat.gateway = fromUint32(broadcast - 1);
  if (!parse.natDnsGiven) nat.dns = fromUint32(toUint32(nat.gateway) - 1);
  // Only the default pool makes room, and only for the default addresses:
  // one given inside the pool is a mistake to tell, not to work around.
  if (!parse.poolSizeGiven && !parse.natGatewayGiven) {
    std::uint32_t end = last;
    for (const auto& [given, at] : {std::pair{false, nat.gateway}, std::pair{parse.natDnsGiven, nat.dns}}) {
      if (!given && toUint32(at) > first && toUint32(at) <= end) end = toUint32(at) - 1;
    }
    relay.poolSize = end - first + 1;
  }
  const std::uint32_t poolEnd = first + relay.poolSize - 1;
  const auto place = [&](std::string_view option, const Ipv4Address& at) -> std::optional<std::string> {
    const std::uint32_t address = toUint32(at);
    const std::string text = formatIpv4(at);
    if ((address & mask) != network) return fmt::format("{} {} lies outside the segment {}", option, text, segment);
    if (address == network || address == broadcast) {
      return fmt::format("{} {} is the {} address of {}", option, text, address == network ? "network" : "broadcast",
                         segment);
    }
    if (address >= first && address <= poolEnd) {
      return fmt::format("{} {} lies inside the pool {}-{}: give {} a free address of {}, or a smaller --pool-size",
                         option, text, formatIpv4(relay.poolStart), formatIpv4(fromUint32(poolEnd)), option, segment);
    }
    if (relay.dhcp && address == toUint32(relay.dhcp->serverAddress))
      return fmt::format("{} {} is the DHCP server's address: they are different stations", option, text);
    return std::nullopt;
  };
  if (auto failed = place("--nat-gateway", nat.gateway)) return failed;
  if (auto failed = place("--nat-dns", nat.dns)) return failed;
  if (nat.gateway == nat.dns) return std::string("--nat-gateway and --nat-dns need two addresses");
  nat.segmentMask = mask;
  for (const NatForward& forward : nat.forwards) {
    const std::uint32_t guest = toUint32(forward.guest);
    if ((guest & mask) != network || forward.guest == nat.gateway || forward.guest == nat.dns || guest == network ||
        guest == broadcast)
      return fmt::format("--nat-forward {}: {} is no guest's address of {}", forward.text, formatIpv4(forward.guest), segment);
  }
  if (relay.dhcp) {
    if (!relay.dhcp->router) relay.dhcp->router = nat.gateway;
    if (relay.dhcp->dns.empty()) relay.dhcp->dns.push_back(nat.dns);
  }
  return std::nullopt;
}

// What no single option can tell: the ones that go together, and the
// settings that follow from several of them.
std::optional<std::string> checkTogether(OptionParse& parse) {
  Options& options = parse.options;
  RelayConfig& relay = options.relay;
  const bool serverGiven = parse.dhcpServerGiven;
  const bool maskGiven = parse.dhcpMaskGiven;
  if (options.certFile.has_value() != options.keyFile.has_value()) {
    return std::string("--cert and --key go together");
  }
  if (options.certFile && options.stateDir) {
    return std::string("--state-dir keeps a generated certificate; it does not go with --cert and --key");
  }
  if (options.certificateSwitchAfter && !options.stateDir) {
    return std::string("--certificate-switch-after needs --state-dir");
  }
  if (options.showCertHash && !options.certFile && !options.stateDir) {
    return std::string("--show-cert-hash needs --state-dir or --cert");
  }
  // The metrics tell who uses the relay and how much: not for every network
  // without a token.
  if (options.metrics && !options.metrics->address().is_loopback() && !options.metricsTokenFile) {
    return fmt::format("--metrics on {} (not loopback) needs --metrics-token-file",
                       options.metrics->address().to_string());
  }
  if (options.metricsTokenFile && !options.metrics) return std::string("--metrics-token-file needs --metrics");
  // First: the DHCP checks below take the pool's last address as it is.
  if (std::uint64_t{toUint32(relay.poolStart)} + relay.poolSize - 1 > 0xFFFFFFFFu) {
    return fmt::format("a pool of {} addresses from {} runs past 255.255.255.255", relay.poolSize,
                       formatIpv4(relay.poolStart));
  }
  if (relay.dhcp) {
    // By default the server sits just below the pool (10.0.0.1 for the
    // default pool) and the netmask is the smallest that holds both.
    const std::uint32_t first = toUint32(relay.poolStart);
    const std::uint32_t last = first + relay.poolSize - 1;
    if (!serverGiven) {
      if (first == 0) return std::string("--dhcp needs --dhcp-server when the pool starts at 0.0.0.0");
      relay.dhcp->serverAddress = fromUint32(first - 1);
    }
    const std::uint32_t server = toUint32(relay.dhcp->serverAddress);
    if (!maskGiven) {
      std::uint32_t mask = 0xFFFFFFFCu;  // a /30 at least
      while (mask != 0 && ((first & mask) != (last & mask) || (first & mask) != (server & mask))) mask <<= 1;
      relay.dhcp->subnetMask = fromUint32(mask);
    }
    if (server >= first && server <= last)
      return fmt::format("--dhcp-server {} lies inside the pool", formatIpv4(relay.dhcp->serverAddress));
    // Guests take the netmask as their network: it must hold the pool and
    // the server, and none of them may be the network's own or broadcast
    // address, or the guests could not reach the server or one another.
    const std::uint32_t mask = toUint32(relay.dhcp->subnetMask);
    const std::string pool = fmt::format("{}-{}", formatIpv4(relay.poolStart), formatIpv4(fromUint32(last)));
    if (mask == 0) {
      return fmt::format("--dhcp-server {} and the pool {} share no network (only netmask 0.0.0.0 holds both): "
                         "give a --dhcp-server next to the pool",
                         formatIpv4(relay.dhcp->serverAddress), pool);
    }
    const std::uint32_t network = first & mask;
    if ((last & mask) != network || (server & mask) != network) {
      return fmt::format("--dhcp-netmask {} does not hold the pool {} and --dhcp-server {} in one network",
                         formatIpv4(relay.dhcp->subnetMask), pool, formatIpv4(relay.dhcp->serverAddress));
    }
    const std::uint32_t broadcast = network | ~mask;
    if (mask < 0xFFFFFFFEu) {  // a /31 or /32 has no network or broadcast address of its own
      if (server == network || server == broadcast) {
        return fmt::format("--dhcp-server {} is the {} address of {}", formatIpv4(relay.dhcp->serverAddress),
                           server == network ? "network" : "broadcast", formatNetwork(network, mask));
      }
      if (first == network || last == broadcast) {
        return fmt::format("the pool {} holds the {} address of {}", pool, first == network ? "network" : "broadcast",
                           formatNetwork(network, mask));
      }
    }
  }
  if (options.nat) {
    if (auto failed = settleNat(parse)) return failed;
  }
  // Echo answers every frame itself before switching or DHCP see it.
  if (relay.echo && relay.dhcp) {
    return std::string("--echo returns every frame to its sender, so DHCP would never be answered: "
                       "--echo and the --dhcp options do not go together");
  }
  return std::nullopt;
}

}  // namespace

std::span<const OptionSpec> optionTable() { return table(); }

const OptionSpec* findOption(std::string_view name) {
  for (const auto& option : table()) {
    if (option.name == name || (!option.shortName.empty() && option.shortName == name)) return &option;
  }
  return nullptr;
}

OptionArity optionArity(std::string_view name) {
  const OptionSpec* option = findOption(name);
  if (!option) return OptionArity::Unknown;
  return option->kind == OptionKind::Flag ? OptionArity::Flag : OptionArity::Value;
}

const std::string& usageText() {
  static const std::string usage = renderUsage();
  return usage;
}

// Splits HOST:PORT and accepts literal addresses only: make_address() looks no names up, so
// "localhost:4433" gives nullopt. Port 0 is allowed. parseOptions() uses it for --listen and for
// --metrics, which keeps the address and port but makes a TCP endpoint of them.
std::optional<asio::ip::udp::endpoint> parseListenAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The length test must stand before the index, or "[::1]" without a port would be read past
    // its end. For "[::1]:4433" close is 4, the colon is at 5, the host is "::1" and the port
    // "4433".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon leaves any others in the host, where the check below finds them:
    // "::1:4433" is refused because it could also be read as one IPv6 address.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  const auto portNumber = parseUnsigned(port, 65535);
  if (host.empty() || !portNumber) return std::nullopt;
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (text.front() == '[' ? !address.is_v6() : !address.is_v4()) return std::nullopt;
  return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(*portNumber));
}

std::variant<Options, std::string> parseOptions(std::span<const std::string_view> given, std::size_t fromConfigFile) {
  // `--name=value` becomes `--name value`; a value so joined is the value
  // whatever it looks like.
  std::vector<std::string_view> args;
  std::vector<bool> joined;
  std::vector<bool> fromFile;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const std::string_view arg = given[i];
    const auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) {
      args.push_back(arg);
      joined.push_back(false);
      fromFile.push_back(i < fromConfigFile);
      continue;
    }
    const std::string_view name = arg.substr(0, eq);
    switch (optionArity(name)) {
      case OptionArity::Unknown: return fmt::format("unknown option \"{}\"", name);
      case OptionArity::Flag: return fmt::format("{} takes no value", name);
      case OptionArity::Value: break;
    }
    args.insert(args.end(), {name, arg.substr(eq + 1)});
    joined.insert(joined.end(), {false, true});
    fromFile.insert(fromFile.end(), 2, i < fromConfigFile);
  }
  // Each value with its option first, so that a forgotten value is named as
  // such rather than as what the shifted arguments would then mean.
  std::vector<std::pair<std::string_view, bool>> singleGiven;  // name, from the config file
  for (std::size_t i = 0; i < args.size(); ++i) {
    const OptionSpec* option = findOption(args[i]);
    if (!option || option->kind == OptionKind::Flag) continue;
    if (option->kind == OptionKind::Value) {
      const auto earlier = std::ranges::find(singleGiven, args[i], &std::pair<std::string_view, bool>::first);
      if (earlier == singleGiven.end()) {
        singleGiven.emplace_back(args[i], fromFile[i]);
      } else if (earlier->second && !fromFile[i]) {
        earlier->second = false;  // the command line's word over the file's, once
      } else {
        return fmt::format("{} may be given once", args[i]);
      }
    }
    if (i + 1 >= args.size()) continue;
    if (!joined[i + 1]) {
      if (auto error = optionNameAsValue(args[i], args[i + 1])) return *error;
    }
    ++i;
  }
  OptionParse parse;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const OptionSpec* option = findOption(args[i]);
    if (!option) return fmt::format("unknown option \"{}\"", args[i]);
    parse.name = args[i];
    std::optional<std::string_view> value;
    if (option->kind != OptionKind::Flag && i + 1 < args.size()) value = args[++i];
    if (auto error = option->apply(parse, value)) return *error;
  }
  if (auto error = checkTogether(parse)) return *error;
  return std::move(parse.options);
}

std::variant<std::vector<std::string>, std::string> configArguments(std::string_view text) {
  std::vector<std::string> args;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto gap = std::find_if(line.begin(), line.end(), isBlank);
    std::string_view name = line.substr(0, static_cast<std::size_t>(gap - line.begin()));
    std::string_view rest = line.substr(name.size());
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    if (name.starts_with("--")) name.remove_prefix(2);
    if (name.empty() || name.front() == '-') return fmt::format("line {}: not an option name", lineNumber);
    const auto keyed = std::ranges::find(table(), name, &OptionSpec::configKey);
    if (keyed == table().end()) return fmt::format("line {}: unknown option \"{}\"", lineNumber, name);
    std::string option(keyed->name);
    if (keyed->kind == OptionKind::Flag) {
      if (!rest.empty()) return fmt::format("line {}: {} takes no value, not \"{}\"", lineNumber, option, rest);
    } else {
      if (rest.empty()) return fmt::format("line {}: {} needs a value", lineNumber, option);
      if (auto error = optionNameAsValue(option, rest)) return fmt::format("line {}: {}", lineNumber, *error);
    }
    args.push_back(std::move(option));
    if (!rest.empty()) args.emplace_back(rest);
  }
  return args;
}

std::variant<ExpandedArguments, std::string> expandConfigFile(std::vector<std::string> args) {
  std::vector<std::string> fromFile;
  std::vector<std::string> rest;
  bool seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string> path;
    if (args[i].starts_with("--config=")) {
      path = args[i].substr(9);
    } else if (args[i] == "--config") {
      path = i + 1 < args.size() ? args[++i] : std::string();
    } else {
      rest.push_back(std::move(args[i]));
      continue;
    }
    if (seen) return std::string("--config may be given once");
    seen = true;
    if (path->empty()) return std::string("--config needs a file name");
    std::string error;
    auto text = readTextFile(*path, 1 << 20, error);
    if (!text) return error;
    auto parsed = configArguments(*text);
    if (auto* why = std::get_if<std::string>(&parsed)) return "config file " + *path + ": " + *why;
    fromFile = std::get<std::vector<std::string>>(std::move(parsed));
  }
  ExpandedArguments expanded{std::move(fromFile), 0};
  expanded.fromConfigFile = expanded.args.size();
  expanded.args.insert(expanded.args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return expanded;
}

// Counts the cores this process may run on, not those of the machine, so a relay pinned to 4 cores
// gets 4 threads. On 64 cores the cap gives 16; --threads accepts a number above this cap. If the
// affinity cannot be read the answer is 1.
std::size_t defaultThreadCount() {
  constexpr std::size_t kDefaultMax = 16;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::size_t cores = 1;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = std::max(1, CPU_COUNT(&allowed));
  return std::min(cores, kDefaultMax);
}

}  // namespace tolvane::relay
