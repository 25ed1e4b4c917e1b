// tolvane-relay: the reference relay. Prints its certificate hash and its
// address on standard output, logs to standard error, exits 0 on SIGINT or
// SIGTERM.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/addresses.h"
#include "common/logging.h"
#include "common/spin_run.h"
#include "relay/options.h"
#include "relay/relay.h"
#include "transport/tls/certificate.h"
#include "transport/webtransport.h"

namespace {

using namespace tolvane;

spdlog::logger& log() { return logging::logger(logging::kRelayTarget); }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  return text.str();
}

struct Credentials {
  transport::ServerCredentials pem;
  transport::Sha256Digest digest{};
};

std::optional<Credentials> loadCredentials(const relay::Options& options) {
  Credentials credentials;
  if (options.certFile) {
    auto chain = readFile(*options.certFile);
    auto key = readFile(*options.keyFile);
    if (!chain) {
      std::fprintf(stderr, "tolvane-relay: cannot read certificate file %s\n", options.certFile->c_str());
      return std::nullopt;
    }
    if (!key) {
      std::fprintf(stderr, "tolvane-relay: cannot read key file %s\n", options.keyFile->c_str());
      return std::nullopt;
    }
    auto digest = transport::tls::certificateDigest(*chain);
    if (!digest) {
      std::fprintf(stderr, "tolvane-relay: %s holds no PEM certificate\n", options.certFile->c_str());
      return std::nullopt;
    }
    credentials.pem = {std::move(*chain), std::move(*key)};
    credentials.digest = *digest;
    return credentials;
  }
  // Browsers pin only ECDSA P-256 certificates valid for at most 14 days;
  // the request's defaults are exactly that, for 127.0.0.1, ::1 and localhost.
  try {
    auto generated = transport::tls::generateCertificate(transport::tls::CertificateRequest{});
    credentials.pem = {std::move(generated.certificatePem), std::move(generated.privateKeyPem)};
    credentials.digest = generated.sha256;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tolvane-relay: cannot generate a certificate: %s\n", error.what());
    return std::nullopt;
  }
  return credentials;
}

}  // namespace

int main(int argc, char** argv) {
  logging::installFromEnvironment();
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = relay::parseOptions(args);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "tolvane-relay: %s\n%s", error->c_str(), relay::kUsage);
    return 2;
  }
  const relay::Options options = std::move(std::get<relay::Options>(parsed));
  if (options.help) {
    std::fputs(relay::kUsage, stdout);
    return 0;
  }
  // Whoever started the relay reads these lines as they come.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  auto credentials = loadCredentials(options);
  if (!credentials) return 1;

  asio::io_context context(1);
  transport::ServerConfig server;
  server.listen = options.listen;
  server.credentials = credentials->pem;
  // The relay's own sweep closes silent sessions; QUIC's idle timer only
  // catches connections that go dead without one.
  server.idleTimeout = std::max(options.relay.sessionTimeout, std::chrono::seconds(30));
  // Room beyond the session bound so refused clients still hear why.
  server.maxConnections = options.relay.maxSessions + 64;

  auto listened = transport::listenWebTransport(context.get_executor(), server);
  if (auto* error = std::get_if<std::error_code>(&listened)) {
    std::fprintf(stderr, "tolvane-relay: cannot listen on %s: %s\n", relay::formatEndpoint(options.listen).c_str(),
                 error->message().c_str());
    return 1;
  }
  auto endpoint = std::get<std::shared_ptr<transport::ServerEndpoint>>(std::move(listened));
  const std::string local = relay::formatEndpoint(endpoint->localEndpoint());

  std::printf("cert-sha256 %s\n", transport::tls::toHex(credentials->digest).c_str());
  std::printf("listening %s\n", local.c_str());
  std::fflush(stdout);

  const relay::RelayConfig& config = options.relay;
  log().info("relay listening on {}: {} mode, pool {} x {}, session timeout {}s, at most {} sessions", local,
             config.echo ? "echo" : "switch", formatIpv4(config.poolStart), config.poolSize,
             config.sessionTimeout.count(), config.maxSessions);

  auto relay = relay::Relay::create(context.get_executor(), options.relay);
  relay->start(endpoint);

  asio::signal_set signals(context, SIGINT, SIGTERM);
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
    // Give the close messages a moment to leave before the sockets go.
    grace.expires_after(std::chrono::milliseconds(200));
    grace.async_wait([&](const std::error_code&) { context.stop(); });
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  if (options.busyPoll.count() > 0) {
    runWithBriefSpin(context, options.busyPoll);
  } else {
    context.run();
  }
  log().info("relay stopped");
  return 0;
}
