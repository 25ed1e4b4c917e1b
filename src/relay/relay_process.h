#pragma once
// The relay as one running process: the files it serves with, its
// forwarding threads with their sockets, the metrics, and what a SIGHUP, a
// kept certificate's renewal and a stop do to them. main() parses the
// options, loads, starts and runs this, and turns signals into its calls.
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "relay/access_policy.h"
#include "relay/certificate_store.h"
#include "relay/options.h"
#include "relay/relay.h"
#include "transport/webtransport.h"

namespace tolvane::relay {

class MetricsServer;

// Where the relay process speaks and what time it is; tests give their own.
struct ProcessSurroundings {
  std::FILE* out = stdout;  // the lines whoever started the relay reads
  std::FILE* err = stderr;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // How a forwarding thread's endpoint takes new credentials; tests make it
  // refuse them as a machine short of memory would.
  std::function<std::optional<std::string>(std::size_t thread, transport::ServerEndpoint&,
                                           const transport::ServerCredentials&)>
      takeCredentials = [](std::size_t, transport::ServerEndpoint& endpoint,
                           const transport::ServerCredentials& pem) { return endpoint.replaceCredentials(pem); };
};

class RelayProcess {
 public:
  // Exit codes: kBadConfiguration for what the operator must fix in the
  // options or their files, 1 for what the machine refused (a socket).
  static constexpr int kBadConfiguration = 2;
  struct Failure {
    std::string text;
    int exitCode = kBadConfiguration;
  };


  // Reads every file the options name, opens the TAP device, the metrics
  // and the sockets: a relay that cannot have all of it does not start at
  // all. `context` is this thread's loop, which also serves the metrics,
  // reloads and renewals; it must outlive the process.
  static std::variant<std::unique_ptr<RelayProcess>, Failure> load(asio::io_context& context, Options options,
                                                                    ProcessSurroundings surroundings = {});
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess();

  // Tells its certificate hash, metrics and address ("listening" last, so
  // whoever waits for that line has the others), then serves.
  void start();

  // Rereads the token files and the certificate files; whatever does not
  // load leaves the old one in force. A withdrawn token ends the sessions
  // it let in.
  void reload();

  // Makes the kept certificate's successor ahead of time and tells its
  // hash; serves it in place of the kept one when that is due, and looks
  // again later. Sessions up keep the one they started with.
  void renew();

  // Closes every session and the metrics, then stops the loops once the
  // close messages had a moment to leave.
  void stop();
  // Stops the loops at once, without waiting for the goodbyes.
  void stopNow();

  // Runs every forwarding thread, this one included, until stopped.
  void run();

  std::size_t sessionCount() const;
  const transport::Sha256Digest& certificateDigest() const { return digest_; }
  // The kept certificate's successor, once it is made.
  std::optional<transport::Sha256Digest> nextCertificateDigest() const;
  asio::ip::udp::endpoint localEndpoint() const;
  const AccessPolicy& access() const { return access_; }

 private:
  RelayProcess(asio::io_context& context, Options options, ProcessSurroundings surroundings);

  std::optional<Failure> loadCredentials();
  std::optional<Failure> loadAccess();
  std::optional<Failure> openThreads();
  std::optional<Failure> restoreState();
  // Writes the pool's bindings when they changed since the last write.
  void saveLeases();
  void scheduleStateSave();
  // The live clients of every thread, as last gathered, written when they
  // changed; `stopping` writes none: they were told by their close.
  void savePeers(bool stopping);
  void resetFormerPeers();
  std::optional<Failure> openMetrics();
  std::optional<Failure> listen();
  void logSettings() const;
  // New credentials for every thread's endpoint, each on its own thread:
  // all of them take them, or none (those that did go back to pem_).
  std::optional<std::string> replaceCredentials(const transport::ServerCredentials& pem);
  std::optional<std::string> replaceOnThread(std::size_t thread, const transport::ServerCredentials& pem);
  void prepareNext();
  void switchToNext();
  // When the kept certificate's successor is made, and when it is served.
  std::chrono::system_clock::time_point nextTime() const;
  std::chrono::system_clock::time_point switchTime() const;
  void useCertificate(const transport::ServerCredentials& pem, const transport::Sha256Digest& digest);
  void announceCertificate(std::string_view why) const;
  void scheduleRenewal();
  std::string renderMetrics() const;
  void runLoop(asio::io_context& loop) const;

  asio::io_context& context_;
  const Options options_;
  ProcessSurroundings surroundings_;

  std::optional<CertificateStore> store_;
  std::optional<KeptCertificate> kept_;
  std::optional<KeptCertificate> next_;
  // For the test switch that brings the first switch forward.
  std::chrono::system_clock::time_point loadedAt_;
  bool switchedOnce_ = false;
  transport::ServerCredentials pem_;
  transport::Sha256Digest digest_{};
  std::optional<double> certificateNotAfter_;  // for the expiry gauge
  // Decides CONNECTs on every forwarding thread: outlives the endpoints.
  AccessPolicy access_;
  std::optional<TokenSet> metricsTokens_;

  // One event loop per forwarding thread; the first is context_.
  std::vector<std::unique_ptr<asio::io_context>> otherContexts_;
  std::vector<asio::any_io_executor> executors_;
  std::vector<std::shared_ptr<Relay>> relays_;
  std::vector<std::shared_ptr<transport::ServerEndpoint>> endpoints_;
  bool steeredByKernel_ = false;
  // Each forwarding thread's CPU clock, the first (this thread's) included.
  std::vector<clockid_t> threadClocks_;
  std::shared_ptr<MetricsServer> metrics_;
  std::string slirpVersion_;  // with --nat

  std::optional<std::filesystem::path> leasePath_;  // with --state-dir
  std::uint64_t savedLeaseChanges_ = 0;
  asio::steady_timer stateSave_;
  std::optional<std::filesystem::path> peerPath_;  // with --state-dir
  std::string savedPeers_;
  // Each thread's live clients, gathered on that thread.
  struct GatheredPeers {
    std::mutex mutex;
    std::vector<std::vector<transport::FormerPeer>> perThread;
  };
  std::shared_ptr<GatheredPeers> gathered_ = std::make_shared<GatheredPeers>();
  // Clients of the relay before its restart, still to be reset.
  std::vector<transport::FormerPeer> formerPeers_;
  asio::steady_timer resetPace_;
  asio::steady_timer renewal_;
  asio::steady_timer grace_;
  std::vector<std::thread> threads_;
};

}  // namespace tolvane::relay
