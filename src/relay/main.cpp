// tolvane-relay: the reference relay. Prints its certificate hash and its
// address on standard output, logs to standard error, exits 0 on SIGINT or
// SIGTERM and rereads its files on SIGHUP. Bad configuration ends it at
// start with one line on standard error and exit code 2, before it serves.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <pthread.h>
#include <time.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/addresses.h"
#include "common/logging.h"
#include "common/spin_run.h"
#include "relay/access_policy.h"
#include "relay/certificate_store.h"
#include "relay/metrics_server.h"
#include "relay/metrics_text.h"
#include "relay/options.h"
#include "relay/process_stats.h"
#include "relay/relay.h"
#include "relay/local_addresses.h"
#include "relay/tap_device.h"
#include "relay/text_file.h"
#include "relay/token_set.h"
#include "transport/tls/certificate.h"
#include "transport/webtransport.h"

namespace {

using namespace tolvane;

constexpr int kBadConfiguration = 2;
constexpr std::size_t kMaxPemSize = 1 << 20;
// How often a kept certificate is looked at while it is not due: a suspended
// machine's clock may have jumped meanwhile.
constexpr std::chrono::hours kRenewalCheck{1};

spdlog::logger& log() { return logging::logger(logging::kRelayTarget); }

struct ConfigError {
  std::string text;
};

struct Credentials {
  transport::ServerCredentials pem;
  transport::Sha256Digest digest{};
};

std::variant<Credentials, ConfigError> readCredentialFiles(const std::string& certFile, const std::string& keyFile) {
  std::string error;
  auto chain = relay::readTextFile(certFile, kMaxPemSize, error);
  if (!chain) return ConfigError{error};
  auto key = relay::readTextFile(keyFile, kMaxPemSize, error);
  if (!key) return ConfigError{error};
  auto digest = transport::tls::certificateDigest(*chain);
  if (!digest) return ConfigError{certFile + " holds no PEM certificate"};
  if (auto mismatch = transport::tls::checkKeyPair(*chain, *key)) {
    return ConfigError{"cannot use " + certFile + " with " + keyFile + ": " + *mismatch};
  }
  return Credentials{{std::move(*chain), std::move(*key)}, *digest};
}

std::variant<relay::TokenSet, ConfigError> readTokens(const std::string& path) {
  std::string error;
  auto text = relay::readTextFile(path, relay::TokenSet::kMaxFileSize, error);
  if (!text) return ConfigError{error};
  auto parsed = relay::TokenSet::parse(*text);
  if (auto* why = std::get_if<std::string>(&parsed)) return ConfigError{"token file " + path + ": " + *why};
  return std::get<relay::TokenSet>(std::move(parsed));
}

// The arguments with a `--config FILE` replaced by the file's options, put
// first so that the command line has the last word.
struct ExpandedArguments {
  std::vector<std::string> args;
  std::size_t fromConfigFile = 0;  // how many of them, at the front, the file gave
};

std::variant<ExpandedArguments, ConfigError> expandConfig(std::vector<std::string> args) {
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
    if (seen) return ConfigError{"--config may be given once"};
    seen = true;
    if (path->empty()) return ConfigError{"--config needs a file name"};
    std::string error;
    auto text = relay::readTextFile(*path, 1 << 20, error);
    if (!text) return ConfigError{error};
    auto parsed = relay::configArguments(*text);
    if (auto* why = std::get_if<std::string>(&parsed)) return ConfigError{"config file " + *path + ": " + *why};
    fromFile = std::get<std::vector<std::string>>(std::move(parsed));
  }
  ExpandedArguments expanded{std::move(fromFile), 0};
  expanded.fromConfigFile = expanded.args.size();
  expanded.args.insert(expanded.args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return expanded;
}

int configError(const std::string& text) {
  std::fprintf(stderr, "tolvane-relay: %s\n", text.c_str());
  return kBadConfiguration;
}

void announceCertificate(const transport::Sha256Digest& digest, std::string_view why) {
  const std::string hex = transport::tls::toHex(digest);
  std::printf("cert-sha256 %s\n", hex.c_str());
  std::fflush(stdout);
  log().info("{}: certificate sha256 {} (clients pin it as this hex text)", why, hex);
}

}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise the relay shows its warnings, refused sessions
  // among them: operators and their tools read those from the start.
  ::setenv("TOLVANE_LOG", "tolvane::relay=warn", 0);
  logging::installFromEnvironment();
  std::signal(SIGPIPE, SIG_IGN);

  auto expanded = expandConfig(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* error = std::get_if<ConfigError>(&expanded)) return configError(error->text);
  const auto& argStrings = std::get<ExpandedArguments>(expanded);
  const std::vector<std::string_view> args(argStrings.args.begin(), argStrings.args.end());
  auto parsed = relay::parseOptions(args, argStrings.fromConfigFile);
  if (auto* error = std::get_if<std::string>(&parsed)) return configError(*error + " (see tolvane-relay --help)");
  const relay::Options options = std::move(std::get<relay::Options>(parsed));
  if (options.help) {
    std::fputs(relay::usageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("tolvane-relay %s\n", relay::kVersion);
    return 0;
  }
  // Whoever started the relay reads these lines as they come.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::optional<relay::CertificateStore> store;
  if (options.stateDir) store.emplace(*options.stateDir);

  if (options.showCertHash) {
    if (options.certFile) {
      auto files = readCredentialFiles(*options.certFile, *options.keyFile);
      if (auto* error = std::get_if<ConfigError>(&files)) return configError(error->text);
      std::printf("%s\n", transport::tls::toHex(std::get<Credentials>(files).digest).c_str());
      return 0;
    }
    auto kept = store->read();
    if (auto* error = std::get_if<std::string>(&kept)) return configError("no certificate kept yet: " + *error);
    std::printf("%s\n", transport::tls::toHex(std::get<relay::KeptCertificate>(kept).sha256).c_str());
    return 0;
  }

  // Everything that is read from files comes first: a relay that cannot
  // have all of it does not start at all.
  Credentials credentials;
  std::optional<relay::KeptCertificate> kept;
  if (options.certFile) {
    auto files = readCredentialFiles(*options.certFile, *options.keyFile);
    if (auto* error = std::get_if<ConfigError>(&files)) return configError(error->text);
    credentials = std::get<Credentials>(std::move(files));
  } else if (store) {
    auto current = store->current(std::chrono::system_clock::now());
    if (auto* error = std::get_if<std::string>(&current)) return configError(*error);
    kept = std::get<relay::KeptCertificate>(std::move(current));
    credentials = {kept->pem, kept->sha256};
  } else {
    // Browsers pin only ECDSA P-256 certificates valid for at most 14 days;
    // the request's defaults are exactly that, for 127.0.0.1, ::1 and localhost.
    try {
      auto generated = transport::tls::generateCertificate(transport::tls::CertificateRequest{});
      credentials.pem = {std::move(generated.certificatePem), std::move(generated.privateKeyPem)};
      credentials.digest = generated.sha256;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tolvane-relay: cannot generate a certificate: %s\n", error.what());
      return 1;
    }
  }

  // For the expiry gauge; replaced with the certificate.
  auto notAfterOf = [](const transport::ServerCredentials& pem) -> std::optional<double> {
    const auto info = transport::tls::inspectCertificate(pem.certificateChainPem);
    if (!info) return std::nullopt;
    return std::chrono::duration<double>(info->notAfter.time_since_epoch()).count();
  };
  std::optional<double> certificateNotAfter = notAfterOf(credentials.pem);

  relay::AccessRules rules;
  if (options.tokenFile) {
    auto tokens = readTokens(*options.tokenFile);
    if (auto* error = std::get_if<ConfigError>(&tokens)) return configError(error->text);
    rules.tokens = std::get<relay::TokenSet>(std::move(tokens));
  }
  rules.origins = options.allowedOrigins;
  relay::AccessPolicy access;
  access.setRules(std::move(rules));
  std::optional<relay::TokenSet> metricsTokens;
  if (options.metricsTokenFile) {
    auto tokens = readTokens(*options.metricsTokenFile);
    if (auto* error = std::get_if<ConfigError>(&tokens)) return configError(error->text);
    metricsTokens = std::get<relay::TokenSet>(std::move(tokens));
  }

  // One event loop per forwarding thread; the first is this thread's, which
  // also serves signals, metrics and certificate renewal.
  const std::size_t threadCount = options.threads.value_or(relay::defaultThreadCount());
  asio::io_context context(1);
  std::vector<std::unique_ptr<asio::io_context>> otherContexts;
  std::vector<asio::any_io_executor> executors{context.get_executor()};
  for (std::size_t i = 1; i < threadCount; ++i) {
    otherContexts.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(otherContexts.back()->get_executor());
  }
  transport::ServerConfig server;
  server.listen = options.listen;
  server.credentials = credentials.pem;
  // The relay's own sweep closes silent sessions; QUIC's idle timer only
  // catches connections that go dead without one.
  server.idleTimeout = std::max(options.relay.sessionTimeout, std::chrono::seconds(30));
  // Room beyond the session bound so refused clients still hear why.
  server.maxConnections = options.relay.maxSessions + 64;
  server.handshakesPerAddressPerSecond = options.handshakeRate;
  server.connectionsPerThread = options.sessionsPerThread;
  server.repair = options.repair;
  server.connectPolicy = [&access](const transport::ConnectRequest& request) { return access.decide(request); };

  relay::RelayConfig relayConfig = options.relay;
  // The host behind the TAP device answers ARP for its own addresses; the
  // DHCP server must not answer for one of them as well.
  if (options.tap) relayConfig.hostHoldsAddress = relay::hostHoldsIpv4Address;
  const auto relays = relay::Relay::createGroup(executors, std::move(relayConfig));
  const auto& relay = relays.front();
  if (options.tap) {
    auto opened = relay::TapDevice::open(context.get_executor(), *options.tap);
    if (auto* error = std::get_if<std::string>(&opened)) return configError(*error);
    relay->attachTap(std::get<std::shared_ptr<relay::TapDevice>>(std::move(opened)));
  }

  std::vector<std::shared_ptr<transport::ServerEndpoint>> endpoints;
  std::shared_ptr<transport::ServerEndpoint> endpoint;
  // Each forwarding thread's CPU clock, the first (this thread's) included.
  std::vector<clockid_t> threadClocks(threadCount);
  ::pthread_getcpuclockid(::pthread_self(), &threadClocks[0]);
  std::shared_ptr<relay::MetricsServer> metrics;
  if (options.metrics) {
    auto render = [&relays, &access, &endpoints, &threadClocks, &certificateNotAfter] {
      relay::MetricsSnapshot snapshot;
      snapshot.version = relay::kVersion;
      snapshot.process = relay::readProcessStats();
      snapshot.certificateNotAfter = certificateNotAfter;
      snapshot.sessions = relays.front()->sessionCount();
      snapshot.registeredSessions = relays.front()->registeredCount();
      snapshot.learnedMacs = relays.front()->learnedMacCount();
      for (const auto& each : relays) {
        snapshot.relay += each->counters();
        snapshot.oversizedDropped += each->oversizedDropped();
      }
      snapshot.access = access.counters();
      snapshot.admittedByToken = access.admittedByToken();
      for (const auto& each : endpoints) snapshot.server += each->counters();
      // The first thread is this one, which also serves the metrics.
      for (std::size_t i = 0; i < threadClocks.size(); ++i) {
        timespec used{};
        const double seconds = ::clock_gettime(threadClocks[i], &used) == 0
                                   ? double(used.tv_sec) + double(used.tv_nsec) / 1e9
                                   : 0.0;
        snapshot.threads.push_back({i == 0 ? std::string("main") : fmt::format("forwarding-{}", i), seconds});
      }
      return relay::renderMetrics(snapshot);
    };
    auto opened = relay::MetricsServer::open(context.get_executor(), *options.metrics, std::move(render));
    if (auto* error = std::get_if<std::string>(&opened)) {
      std::fprintf(stderr, "tolvane-relay: cannot listen for metrics on %s:%u: %s\n",
                   options.metrics->address().to_string().c_str(), options.metrics->port(), error->c_str());
      return 1;
    }
    metrics = std::get<std::shared_ptr<relay::MetricsServer>>(std::move(opened));
    metrics->setTokens(metricsTokens);
  }

  auto listened = transport::listenWebTransportThreads(executors, server);
  if (auto* error = std::get_if<std::error_code>(&listened)) {
    std::fprintf(stderr, "tolvane-relay: cannot listen on %s: %s\n", relay::formatEndpoint(options.listen).c_str(),
                 error->message().c_str());
    return 1;
  }
  const bool steeredByKernel = std::get<transport::ServerThreads>(listened).steeredByKernel;
  // A kernel that caps the buffers (net.core.rmem_max, wmem_max; under a
  // service manager without CAP_NET_ADMIN) drops bursts the relay would
  // have carried: operators hear of it at start, not from lost frames.
  {
    const auto& sockets = std::get<transport::ServerThreads>(listened);
    const struct {
      const char* which;
      const char* sysctl;
      int wanted, granted;
    } buffers[] = {{"receive", "net.core.rmem_max", sockets.receiveBufferWanted, sockets.receiveBufferGranted},
                   {"send", "net.core.wmem_max", sockets.sendBufferWanted, sockets.sendBufferGranted}};
    for (const auto& buffer : buffers) {
      if (buffer.granted >= buffer.wanted) continue;
      log().warn("UDP {} buffer: asked for {} bytes, the kernel gave {}; bursts beyond it are dropped (raise {}{})",
                 buffer.which, buffer.wanted, buffer.granted, buffer.sysctl,
                 buffer.which == std::string_view("receive") ? " or give the relay CAP_NET_ADMIN" : "");
    }
  }
  endpoints = std::move(std::get<transport::ServerThreads>(listened).endpoints);
  endpoint = endpoints.front();
  // New credentials for every thread's endpoint, each on its own thread;
  // the first (this thread's) tells whether they load.
  auto replaceCredentials = [&](const transport::ServerCredentials& pem) -> std::optional<std::string> {
    if (auto failed = endpoint->replaceCredentials(pem)) return failed;
    for (std::size_t i = 1; i < endpoints.size(); ++i)
      asio::post(executors[i], [each = endpoints[i], pem] { each->replaceCredentials(pem); });
    return std::nullopt;
  };
  const std::string local = relay::formatEndpoint(endpoint->localEndpoint());

  // Caught from here on, before "listening": whoever waits for that line may
  // signal at once, and until a signal is caught its default ends the relay
  // (SIGHUP) or ends it without the goodbyes (SIGINT, SIGTERM). One that
  // comes before its handler is attached waits for it.
  asio::signal_set reload(context, SIGHUP);
  asio::signal_set signals(context, SIGINT, SIGTERM);

  // "listening" comes last: whoever waits for it has every other line.
  std::printf("cert-sha256 %s\n", transport::tls::toHex(credentials.digest).c_str());
  if (metrics) {
    const auto at = metrics->localEndpoint();
    const std::string host = at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
    std::printf("metrics http://%s:%u/metrics\n", host.c_str(), at.port());
  }
  std::printf("listening %s\n", local.c_str());
  std::fflush(stdout);
  if (!access.requiresToken()) {
    std::fprintf(stderr, "tolvane-relay: open relay: no --token-file, so anyone who can reach %s may join\n",
                 local.c_str());
  }

  const relay::RelayConfig& config = options.relay;
  log().info("relay {} listening on {}: {} mode, pool {} x {}, session timeout {}s, at most {} sessions, {}",
             relay::kVersion, local, config.echo ? "echo" : "switch", formatIpv4(config.poolStart), config.poolSize,
             config.sessionTimeout.count(), config.maxSessions,
             access.requiresToken() ? "tokens required" : "open to anyone");
  if (threadCount > 1) {
    log().info("{} forwarding threads; packets reach their connection's thread {}", threadCount,
               steeredByKernel ? "in the kernel (SO_ATTACH_REUSEPORT_CBPF)"
                               : "by hand-over between threads (the kernel took no steering program)");
  }
  if (options.tap) log().info("TAP device {} attached as a switch port", *options.tap);
  if (config.dhcp) {
    log().info("answering DHCP as {} (netmask {}{})", formatIpv4(config.dhcp->serverAddress),
               formatIpv4(config.dhcp->subnetMask),
               config.dhcp->router ? ", router " + formatIpv4(*config.dhcp->router) : std::string());
  }
  if (kept) {
    log().info("{} certificate from {}: sha256 {}", kept->fresh ? "new" : "kept", store->directory().string(),
               transport::tls::toHex(kept->sha256));
  }

  for (std::size_t i = 0; i < relays.size(); ++i) relays[i]->start(endpoints[i]);
  if (metrics) metrics->start();

  // SIGHUP rereads the token files and the certificate files; whatever does
  // not load leaves the old one in force. The forwarding threads decide
  // CONNECTs meanwhile: new tokens reach them as a new snapshot of the
  // access rules, and a decision under way finishes with the old one.
  std::function<void(const std::error_code&, int)> onReload = [&](const std::error_code& ec, int) {
    if (ec) return;
    if (options.tokenFile) {
      auto tokens = readTokens(*options.tokenFile);
      if (auto* error = std::get_if<ConfigError>(&tokens)) {
        log().error("SIGHUP: keeping the previous tokens: {}", error->text);
      } else {
        log().info("SIGHUP: {} tokens read from {}", std::get<relay::TokenSet>(tokens).size(), *options.tokenFile);
        access.setTokens(std::get<relay::TokenSet>(std::move(tokens)));
        // A withdrawn token ends the sessions it let in, each on its own thread.
        auto withdrawn = [&access](std::string_view target) { return !access.tokenStillAccepted(target); };
        relay->closeWithdrawnSessions(withdrawn);
        for (std::size_t i = 1; i < relays.size(); ++i)
          asio::post(executors[i], [each = relays[i], withdrawn] { each->closeWithdrawnSessions(withdrawn); });
      }
    }
    if (options.metricsTokenFile) {
      auto tokens = readTokens(*options.metricsTokenFile);
      if (auto* error = std::get_if<ConfigError>(&tokens)) {
        log().error("SIGHUP: keeping the previous metrics tokens: {}", error->text);
      } else {
        metrics->setTokens(std::get<relay::TokenSet>(std::move(tokens)));
      }
    }
    if (options.certFile) {
      auto files = readCredentialFiles(*options.certFile, *options.keyFile);
      if (auto* error = std::get_if<ConfigError>(&files)) {
        log().error("SIGHUP: keeping the previous certificate: {}", error->text);
      } else if (auto failed = replaceCredentials(std::get<Credentials>(files).pem)) {
        log().error("SIGHUP: keeping the previous certificate: {}", *failed);
      } else {
        certificateNotAfter = notAfterOf(std::get<Credentials>(files).pem);
        announceCertificate(std::get<Credentials>(files).digest, "SIGHUP: certificate reloaded for new connections");
      }
    }
    reload.async_wait(onReload);
  };
  reload.async_wait(onReload);

  // A kept certificate is replaced a day before it expires; sessions up keep
  // the one they started with.
  asio::steady_timer renewal(context);
  std::function<void()> scheduleRenewal = [&] {
    const auto due = relay::CertificateStore::renewalTime(*kept) - std::chrono::system_clock::now();
    const auto wait = std::clamp<std::chrono::system_clock::duration>(due, std::chrono::minutes(1), kRenewalCheck);
    renewal.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    renewal.async_wait([&](const std::error_code& ec) {
      if (ec) return;
      auto current = store->current(std::chrono::system_clock::now());
      if (auto* error = std::get_if<std::string>(&current)) {
        log().error("cannot renew the certificate in {}: {}", store->directory().string(), *error);
      } else if (auto& next = std::get<relay::KeptCertificate>(current); next.fresh) {
        if (auto failed = replaceCredentials(next.pem)) {
          log().error("the renewed certificate does not load: {}", *failed);
        } else {
          kept = std::move(next);
          certificateNotAfter = notAfterOf(kept->pem);
          announceCertificate(kept->sha256, "certificate renewed before expiry");
        }
      }
      scheduleRenewal();
    });
  };
  if (kept) scheduleRenewal();

  asio::steady_timer grace(context);
  bool stopping = false;
  std::function<void(const std::error_code&, int)> onSignal = [&](const std::error_code& ec, int signal) {
    if (ec) return;
    if (stopping) {
      context.stop();  // a second signal: do not wait for the goodbyes
      return;
    }
    stopping = true;
    log().info("signal {}: closing {} sessions and stopping", signal, relay->sessionCount());
    relay->stop();
    for (std::size_t i = 1; i < relays.size(); ++i) asio::post(executors[i], [each = relays[i]] { each->stop(); });
    if (metrics) metrics->stop();
    renewal.cancel();
    reload.cancel();
    // Give the close messages a moment to leave before the sockets go.
    grace.expires_after(std::chrono::milliseconds(200));
    grace.async_wait([&](const std::error_code&) { context.stop(); });
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  auto runLoop = [&options](asio::io_context& loop) {
    if (options.busyPoll.count() > 0) {
      runWithBriefSpin(loop, options.busyPoll);
    } else {
      loop.run();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < otherContexts.size(); ++i) {
    asio::io_context& loop = *otherContexts[i];
    threads.emplace_back([&loop, &runLoop] {
      auto busy = asio::make_work_guard(loop);
      runLoop(loop);
    });
    ::pthread_getcpuclockid(threads.back().native_handle(), &threadClocks[i + 1]);
  }
  runLoop(context);
  for (auto& loop : otherContexts) loop->stop();
  for (auto& thread : threads) thread.join();
  log().info("relay stopped");
  return 0;
}
