// tolvane-relay: the reference relay. Prints its certificate hash and its
// address on standard output, logs to standard error, exits 0 on SIGINT or
// SIGTERM and rereads its files on SIGHUP. Bad configuration ends it at
// start with one line on standard error and exit code 2, before it serves.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/logging.h"
#include "relay/certificate_store.h"
#include "relay/credentials.h"
#include "relay/options.h"
#include "relay/relay_process.h"
#include "transport/tls/certificate.h"

namespace {

using namespace tolvane;
using relay::RelayProcess;

spdlog::logger& log() { return logging::logger(logging::kRelayTarget); }

int configError(const std::string& text) {
  std::fprintf(stderr, "tolvane-relay: %s\n", text.c_str());
  return RelayProcess::kBadConfiguration;
}

// --show-cert-hash: the given certificate's hash, or the kept one's and on
// a second line its successor's once that is made, for clients to pin both.
int showCertificateHash(const relay::Options& options) {
  transport::Sha256Digest digest{};
  std::optional<transport::Sha256Digest> next;
  if (options.certFile) {
    auto files = relay::readCredentialFiles(*options.certFile, *options.keyFile);
    if (auto* error = std::get_if<std::string>(&files)) return configError(*error);
    digest = std::get<relay::Credentials>(files).digest;
  } else {
    const relay::CertificateStore store(*options.stateDir);
    auto kept = store.read();
    if (auto* error = std::get_if<std::string>(&kept)) return configError("no certificate kept yet: " + *error);
    digest = std::get<relay::KeptCertificate>(kept).sha256;
    auto following = store.readNext();
    if (auto* made = std::get_if<relay::KeptCertificate>(&following)) next = made->sha256;
  }
  std::printf("%s\n", transport::tls::toHex(digest).c_str());
  if (next) std::printf("%s\n", transport::tls::toHex(*next).c_str());
  return 0;
}

// SIGHUP reloads; SIGINT or SIGTERM stops, and a second one stops without
// waiting for the goodbyes.
class SignalHandling {
 public:
  SignalHandling(asio::io_context& context, RelayProcess& process)
      : hangup_(context, SIGHUP), ending_(context, SIGINT, SIGTERM), process_(process) {}

  void start() {
    waitForHangup();
    waitForEnd();
  }

 private:
  void waitForHangup() {
    hangup_.async_wait([this](const std::error_code& ec, int) {
      if (ec) return;
      process_.reload();
      waitForHangup();
    });
  }

  void waitForEnd() {
    ending_.async_wait([this](const std::error_code& ec, int signal) {
      if (ec) return;
      if (stopping_) return process_.stopNow();
      stopping_ = true;
      log().info("signal {}: closing {} sessions and stopping", signal, process_.sessionCount());
      process_.stop();
      hangup_.cancel();
      waitForEnd();
    });
  }

  asio::signal_set hangup_;
  asio::signal_set ending_;
  RelayProcess& process_;
  bool stopping_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise the relay shows its warnings, refused sessions
  // among them: operators and their tools read those from the start.
  ::setenv("TOLVANE_LOG", "tolvane::relay=warn", 0);
  logging::installFromEnvironment();
  std::signal(SIGPIPE, SIG_IGN);

  auto expanded = relay::expandConfigFile(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* error = std::get_if<std::string>(&expanded)) return configError(*error);
  const auto& argStrings = std::get<relay::ExpandedArguments>(expanded);
  const std::vector<std::string_view> args(argStrings.args.begin(), argStrings.args.end());
  auto parsed = relay::parseOptions(args, argStrings.fromConfigFile);
  if (auto* error = std::get_if<std::string>(&parsed)) return configError(*error + " (see tolvane-relay --help)");
  const relay::Options& options = std::get<relay::Options>(parsed);
  logging::setFormat(options.logFormat);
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
  if (options.showCertHash) return showCertificateHash(options);

  asio::io_context context(1);
  auto loaded = RelayProcess::load(context, options);
  if (auto* failure = std::get_if<RelayProcess::Failure>(&loaded)) {
    std::fprintf(stderr, "tolvane-relay: %s\n", failure->text.c_str());
    return failure->exitCode;
  }
  RelayProcess& process = *std::get<std::unique_ptr<RelayProcess>>(loaded);
  // Caught from here on, before "listening": whoever waits for that line may
  // signal at once, and until a signal is caught its default ends the relay
  // (SIGHUP) or ends it without the goodbyes (SIGINT, SIGTERM). One that
  // comes before its handler is attached waits for it.
  SignalHandling signals(context, process);
  process.start();
  signals.start();
  process.run();
  log().info("relay stopped");
  return 0;
}
