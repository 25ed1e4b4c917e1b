#include "relay/options.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

#include "protocol/chunking.h"

namespace tolvane::relay {

const char* const kVersion = TOLVANE_VERSION;

const char* const kUsage =
    "usage: tolvane-relay [options]\n"
    "  --listen HOST:PORT       UDP address (default 127.0.0.1:4433; port 0 picks one; IPv6 as [::1]:4433)\n"
    "  --cert FILE --key FILE   PEM certificate chain and private key (default: a fresh self-signed\n"
    "                           ECDSA P-256 certificate valid for 14 days)\n"
    "  --pool-start A.B.C.D     first assigned address (default 10.0.0.2)\n"
    "  --pool-size N            number of addresses (default 253, at most 65536)\n"
    "  --echo                   return frames and chunks to their sender instead of switching\n"
    "  --session-timeout S      close sessions silent for S seconds (default 45)\n"
    "  --max-sessions N         most sessions at once (default 256)\n"
    "  --threads N              forwarding threads, each with its own socket on the port\n"
    "                           (default: the number of cores, at most 16; at most 64)\n"
    "  --sessions-per-thread N  new sessions fill one thread up to N before the next thread\n"
    "                           takes them, so a small relay switches without hand-overs\n"
    "                           between threads (default 32; 0: spread from the first one)\n"
    "  --busy-poll-us N         keep polling N microseconds after each burst of work before\n"
    "                           sleeping: lower latency, more CPU while traffic flows (default 0,\n"
    "                           at most 10000)\n"
    "  --repair-deadline-ms N   send a datagram the path lost again while younger than N ms\n"
    "                           (default 0: twice the smoothed round trip, at least 20 ms)\n"
    "  --no-repair              never send a lost datagram again\n"
    "  --state-dir DIR          keep the generated certificate and key in DIR (made with mode 0700)\n"
    "                           and reuse them across restarts; replaced a day before expiry\n"
    "  --show-cert-hash         print the SHA-256 of the kept (--state-dir) or given (--cert)\n"
    "                           certificate, as clients pin it, and exit\n"
    "  --token-file FILE        sessions must present one of these tokens (one a line) as\n"
    "                           ?token=... in the URL: 401 without, 403 with a wrong one\n"
    "                           (a line \"name:token\" names it for logs and metrics; \":to:ken\" is a\n"
    "                           token holding ':'; SIGHUP rereads it and ends withdrawn tokens' sessions)\n"
    "  --allow-origin ORIGIN    browser sessions must come from this origin (repeatable;\n"
    "                           default: the origin is not checked)\n"
    "  --max-sessions-per-address N  most sessions from one IP address (default 0: no own bound)\n"
    "  --max-macs-per-session N MACs one session may appear under besides its registered one\n"
    "                           (default 64; frames from further ones are dropped)\n"
    "  --allow-spoofing         let sessions send from any MAC and IPv4 address, as labs that\n"
    "                           test spoofing need (default: only from their own)\n"
    "  --handshake-rate N       new QUIC handshakes per second from one address (default 100,\n"
    "                           0: no limit)\n"
    "  --metrics ADDR:PORT      Prometheus metrics over HTTP at http://ADDR:PORT/metrics\n"
    "                           (loopback only, unless --metrics-token-file is given)\n"
    "  --metrics-token-file FILE  require \"Authorization: Bearer <token>\" with a token from FILE\n"
    "  --config FILE            read options from FILE, one a line (\"listen 0.0.0.0:4433\");\n"
    "                           options on the command line come after them\n"
    "  --version                show the version\n"
    "  --tap NAME               attach the TAP device NAME (created if missing; needs CAP_NET_ADMIN)\n"
    "                           as one more switch port: the host's network stack joins the segment\n"
    "  --dhcp                   answer DHCP: each session's guest is given the session's address\n"
    "  --dhcp-server A.B.C.D    the DHCP server's address (default: the one below the pool)\n"
    "  --dhcp-netmask M         netmask offered (default: the smallest holding pool and server)\n"
    "  --dhcp-router A.B.C.D    gateway offered (default: none)\n"
    "  --dhcp-dns A.B.C.D       name server offered; up to 4 times (default: none)\n"
    "  --dhcp-lease S           lease time in seconds (default 3600)\n"
    "  --dhcp-mtu N             interface MTU offered, 576-9000 (default: none)\n"
    "test switches:\n"
    "  --no-assign              never answer Register\n"
    "  --control-text TEXT      answer Register with this control text instead of Assigned\n"
    "  --send-kind K            after Register, send one datagram of kind K (0-255 or 0x00-0xff), body \"x\"\n"
    "  --send-frame-size N      after Register, send one frame of N bytes (byte i is i % 251)\n"
    "  --close-after S          close each session S seconds after it was established\n"
    "  --ignore-first N         drop the first N datagrams of every session unread, as if lost\n"
    "                           on the path (at most 1000000)\n"
    "  --help                   show this text\n";

namespace {

constexpr std::uint64_t kMaxSeconds = 7 * 24 * 3600;
constexpr std::uint64_t kMaxIgnoredDatagrams = 1'000'000;

std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max, bool allowHex = false) {
  std::uint64_t value = 0;
  int base = 10;
  if (allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

constexpr std::string_view kFlags[] = {
    "--help", "-h", "--echo", "--no-repair", "--version", "--show-cert-hash", "--dhcp", "--no-assign",
    "--allow-spoofing",
};
constexpr std::string_view kValued[] = {
    "--listen", "--cert", "--key", "--pool-start", "--pool-size", "--session-timeout", "--max-sessions",
    "--threads", "--sessions-per-thread", "--busy-poll-us", "--repair-deadline-ms", "--state-dir",
    "--token-file", "--metrics-token-file", "--allow-origin", "--max-sessions-per-address",
    "--max-macs-per-session", "--handshake-rate", "--metrics", "--tap", "--dhcp-router", "--dhcp-dns",
    "--dhcp-server", "--dhcp-netmask", "--dhcp-lease", "--dhcp-mtu", "--config", "--control-text",
    "--send-kind", "--send-frame-size", "--close-after", "--ignore-first",
};

// Why `value` cannot be the value of `name` (which takes one): it is the
// next option's name, so the real value was forgotten.
std::optional<std::string> optionNameAsValue(std::string_view name, std::string_view value) {
  if (optionArity(value) == OptionArity::Unknown) return std::nullopt;
  return fmt::format("{} needs a value, not the option \"{}\"", name, value);
}

std::string formatNetwork(std::uint32_t network, std::uint32_t mask) {
  return fmt::format("{}/{}", formatIpv4(fromUint32(network)), std::popcount(mask));
}

}  // namespace

OptionArity optionArity(std::string_view name) {
  if (std::ranges::find(kFlags, name) != std::end(kFlags)) return OptionArity::Flag;
  if (std::ranges::find(kValued, name) != std::end(kValued)) return OptionArity::Value;
  return OptionArity::Unknown;
}

std::optional<asio::ip::udp::endpoint> parseListenAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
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
  Options options;
  RelayConfig& relay = options.relay;
  bool serverGiven = false;
  bool maskGiven = false;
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
  std::vector<std::pair<std::string_view, bool>> singleGiven;  // name, from the config file
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (optionArity(args[i]) != OptionArity::Value) continue;
    if (args[i] != "--allow-origin" && args[i] != "--dhcp-dns") {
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
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = args[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::string error;
    auto number = [&](std::uint64_t min, std::uint64_t max, bool allowHex = false) -> std::optional<std::uint64_t> {
      const auto text = value();
      if (!text) {
        error = fmt::format("{} needs a value", name);
        return std::nullopt;
      }
      const auto parsed = parseUnsigned(*text, max, allowHex);
      if (!parsed || *parsed < min) {
        error = fmt::format("{} expects a number from {} to {}, not \"{}\"", name, min, max, *text);
        return std::nullopt;
      }
      return parsed;
    };

    if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--listen") {
      const auto text = value();
      if (!text) return std::string("--listen needs a value");
      const auto endpoint = parseListenAddress(*text);
      if (!endpoint) return fmt::format("--listen expects HOST:PORT (IPv6 as [::1]:4433), not \"{}\"", *text);
      options.listen = *endpoint;
    } else if (name == "--cert" || name == "--key") {
      const auto text = value();
      if (!text || text->empty()) return fmt::format("{} needs a file name", name);
      (name == "--cert" ? options.certFile : options.keyFile) = std::string(*text);
    } else if (name == "--pool-start") {
      const auto text = value();
      if (!text) return std::string("--pool-start needs a value");
      const auto address = parseIpv4(*text);
      if (!address) return fmt::format("--pool-start expects an IPv4 address A.B.C.D, not \"{}\"", *text);
      relay.poolStart = *address;
    } else if (name == "--pool-size") {
      const auto size = number(1, AddressPool::kMaxSize);
      if (!size) return error;
      relay.poolSize = static_cast<std::uint32_t>(*size);
    } else if (name == "--echo") {
      relay.echo = true;
    } else if (name == "--session-timeout") {
      const auto seconds = number(1, kMaxSeconds);
      if (!seconds) return error;
      relay.sessionTimeout = std::chrono::seconds(*seconds);
    } else if (name == "--max-sessions") {
      const auto count = number(1, 65536);
      if (!count) return error;
      relay.maxSessions = *count;
    } else if (name == "--threads") {
      const auto count = number(1, kMaxThreads);
      if (!count) return error;
      options.threads = static_cast<std::size_t>(*count);
    } else if (name == "--sessions-per-thread") {
      const auto count = number(0, 65536);
      if (!count) return error;
      options.sessionsPerThread = static_cast<std::size_t>(*count);
    } else if (name == "--busy-poll-us") {
      const auto micros = number(0, 10000);
      if (!micros) return error;
      options.busyPoll = std::chrono::microseconds(*micros);
    } else if (name == "--repair-deadline-ms") {
      const auto millis = number(0, 10000);
      if (!millis) return error;
      options.repair.deadline = std::chrono::milliseconds(*millis);
    } else if (name == "--no-repair") {
      options.repair.enabled = false;
    } else if (name == "--version") {
      options.version = true;
    } else if (name == "--state-dir" || name == "--token-file" || name == "--metrics-token-file") {
      const auto text = value();
      if (!text || text->empty()) return fmt::format("{} needs a {} name", name, name == "--state-dir" ? "directory" : "file");
      auto& target = name == "--state-dir"    ? options.stateDir
                     : name == "--token-file" ? options.tokenFile
                                              : options.metricsTokenFile;
      target = std::string(*text);
    } else if (name == "--show-cert-hash") {
      options.showCertHash = true;
    } else if (name == "--allow-origin") {
      const auto text = value();
      if (!text || text->empty()) return std::string("--allow-origin needs an origin such as https://app.example");
      if (text->find("://") == std::string_view::npos || text->back() == '/') {
        return fmt::format("--allow-origin expects an origin such as https://app.example (no path), not \"{}\"", *text);
      }
      options.allowedOrigins.emplace_back(*text);
    } else if (name == "--max-sessions-per-address") {
      const auto count = number(0, 65536);
      if (!count) return error;
      relay.maxSessionsPerAddress = *count;
    } else if (name == "--max-macs-per-session") {
      const auto count = number(1, 4096);
      if (!count) return error;
      relay.maxMacsPerSession = *count;
    } else if (name == "--allow-spoofing") {
      relay.sourceGuard = false;
    } else if (name == "--handshake-rate") {
      const auto rate = number(0, 100000);
      if (!rate) return error;
      options.handshakeRate = static_cast<std::uint32_t>(*rate);
    } else if (name == "--metrics") {
      const auto text = value();
      if (!text) return std::string("--metrics needs a value");
      const auto endpoint = parseListenAddress(*text);
      if (!endpoint) return fmt::format("--metrics expects ADDR:PORT (IPv6 as [::1]:9100), not \"{}\"", *text);
      options.metrics = asio::ip::tcp::endpoint(endpoint->address(), endpoint->port());
    } else if (name == "--tap") {
      const auto text = value();
      if (!text || text->empty() || text->size() > 15) return std::string("--tap needs a device name of 1 to 15 characters");
      options.tap = std::string(*text);
    } else if (name == "--dhcp") {
      if (!relay.dhcp) relay.dhcp.emplace();
    } else if (name == "--dhcp-router" || name == "--dhcp-dns" || name == "--dhcp-server" || name == "--dhcp-netmask") {
      const auto text = value();
      const auto address = text ? parseIpv4(*text) : std::nullopt;
      if (!address) return fmt::format("{} expects an IPv4 address A.B.C.D{}", name, text ? fmt::format(", not \"{}\"", *text) : "");
      auto& dhcp = relay.dhcp ? *relay.dhcp : relay.dhcp.emplace();
      if (name == "--dhcp-router") {
        dhcp.router = *address;
      } else if (name == "--dhcp-dns") {
        if (dhcp.dns.size() == DhcpSettings::kMaxDnsServers) return std::string("--dhcp-dns may be given at most 4 times");
        dhcp.dns.push_back(*address);
      } else if (name == "--dhcp-server") {
        dhcp.serverAddress = *address;
        serverGiven = true;
      } else {
        const std::uint32_t mask = toUint32(*address);
        if (mask == 0 || (~mask & (~mask + 1)) != 0) return fmt::format("--dhcp-netmask expects a netmask such as 255.255.255.0, not \"{}\"", *text);
        dhcp.subnetMask = *address;
        maskGiven = true;
      }
    } else if (name == "--dhcp-lease") {
      const auto seconds = number(60, kMaxSeconds);
      if (!seconds) return error;
      (relay.dhcp ? *relay.dhcp : relay.dhcp.emplace()).leaseTime = std::chrono::seconds(*seconds);
    } else if (name == "--dhcp-mtu") {
      const auto mtu = number(576, 9000);
      if (!mtu) return error;
      (relay.dhcp ? *relay.dhcp : relay.dhcp.emplace()).interfaceMtu = static_cast<std::uint16_t>(*mtu);
    } else if (name == "--config") {
      return std::string("--config may be given only on the command line");
    } else if (name == "--no-assign") {
      relay.test.noAssign = true;
    } else if (name == "--control-text") {
      const auto text = value();
      if (!text) return std::string("--control-text needs a value");
      if (text->size() > 4096) return std::string("--control-text is limited to 4096 bytes");
      relay.test.controlText = std::string(*text);
    } else if (name == "--send-kind") {
      const auto kind = number(0, 255, true);
      if (!kind) return error;
      relay.test.sendKind = static_cast<std::uint8_t>(*kind);
    } else if (name == "--send-frame-size") {
      const auto size = number(0, protocol::kMaxFrameSize);
      if (!size) return error;
      relay.test.sendFrameSize = *size;
    } else if (name == "--close-after") {
      const auto seconds = number(0, kMaxSeconds);
      if (!seconds) return error;
      relay.test.closeAfter = std::chrono::seconds(*seconds);
    } else if (name == "--ignore-first") {
      const auto count = number(0, kMaxIgnoredDatagrams);
      if (!count) return error;
      relay.test.ignoreFirst = static_cast<std::uint32_t>(*count);
    } else {
      return fmt::format("unknown option \"{}\"", name);
    }
  }
  if (options.certFile.has_value() != options.keyFile.has_value()) {
    return std::string("--cert and --key go together");
  }
  if (options.certFile && options.stateDir) {
    return std::string("--state-dir keeps a generated certificate; it does not go with --cert and --key");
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
  // Echo answers every frame itself before switching or DHCP see it.
  if (relay.echo && relay.dhcp) {
    return std::string("--echo returns every frame to its sender, so DHCP would never be answered: "
                       "--echo and the --dhcp options do not go together");
  }
  return options;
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
    std::string option = fmt::format("--{}", name);
    switch (optionArity(option)) {
      case OptionArity::Unknown:
        return fmt::format("line {}: unknown option \"{}\"", lineNumber, name);
      case OptionArity::Flag:
        if (!rest.empty()) return fmt::format("line {}: {} takes no value, not \"{}\"", lineNumber, option, rest);
        break;
      case OptionArity::Value:
        if (rest.empty()) return fmt::format("line {}: {} needs a value", lineNumber, option);
        if (auto error = optionNameAsValue(option, rest)) return fmt::format("line {}: {}", lineNumber, *error);
        break;
    }
    args.push_back(std::move(option));
    if (!rest.empty()) args.emplace_back(rest);
  }
  return args;
}

std::size_t defaultThreadCount() {
  constexpr std::size_t kDefaultMax = 16;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::size_t cores = 1;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = std::max(1, CPU_COUNT(&allowed));
  return std::min(cores, kDefaultMax);
}

}  // namespace tolvane::relay
