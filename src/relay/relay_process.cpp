#include "relay/relay_process.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <future>

#include "common/addresses.h"
#include "common/logging.h"
#include "common/spin_run.h"
#include "relay/credentials.h"
#include "relay/lease_file.h"
#include "relay/peer_file.h"
#include "relay/local_addresses.h"
#include "relay/metrics_server.h"
#include "relay/metrics_text.h"
#include "relay/process_stats.h"
#include "relay/nat_port.h"
#include "relay/slirp_library.h"
#include "relay/tap_device.h"
#include "transport/tls/certificate.h"

namespace tolvane::relay {

namespace {

// How often a kept certificate is looked at while it is not due: a suspended
// machine's clock may have jumped meanwhile.
constexpr std::chrono::hours kRenewalCheck{1};
// How soon a certificate switch that failed is tried again.
constexpr std::chrono::minutes kRetry{1};
// Long enough for the close messages to leave before the sockets go.
constexpr std::chrono::milliseconds kStopGrace{200};
// How often changed address bindings and clients go to disk: a crash loses at most
// this much, and a burst of registrations costs one write.
constexpr std::chrono::seconds kStateSaveInterval{1};
// Resets held back by the server's reset rate go out at this pace.
constexpr std::chrono::milliseconds kResetPace{100};

spdlog::logger& log() { return logging::logger(logging::kRelayTarget); }

std::optional<double> notAfterOf(const transport::ServerCredentials& pem) {
  const auto info = transport::tls::inspectCertificate(pem.certificateChainPem);
  if (!info) return std::nullopt;
  return std::chrono::duration<double>(info->notAfter.time_since_epoch()).count();
}

}  // namespace

RelayProcess::RelayProcess(asio::io_context& context, Options options, ProcessSurroundings surroundings)
    : context_(context),
      options_(std::move(options)),
      surroundings_(std::move(surroundings)),
      stateSave_(context),
      resetPace_(context),
      renewal_(context),
      grace_(context) {}

RelayProcess::~RelayProcess() = default;

std::variant<std::unique_ptr<RelayProcess>, RelayProcess::Failure> RelayProcess::load(asio::io_context& context,
                                                                                      Options options,
                                                                                      ProcessSurroundings surroundings) {
  std::unique_ptr<RelayProcess> process(new RelayProcess(context, std::move(options), std::move(surroundings)));
  // Everything that is read from files comes first.
  for (auto step : {&RelayProcess::loadCredentials, &RelayProcess::loadAccess, &RelayProcess::openThreads,
                    &RelayProcess::restoreState, &RelayProcess::openMetrics, &RelayProcess::listen}) {
    if (auto failed = ((*process).*step)()) return *std::move(failed);
  }
  return process;
}

std::optional<RelayProcess::Failure> RelayProcess::loadCredentials() {
  if (options_.stateDir) store_.emplace(*options_.stateDir);
  if (options_.certFile) {
    auto files = readCredentialFiles(*options_.certFile, *options_.keyFile);
    if (auto* error = std::get_if<std::string>(&files)) return Failure{*error};
    auto& read = std::get<Credentials>(files);
    useCertificate(read.pem, read.digest);
  } else if (store_) {
    auto current = store_->current(surroundings_.now());
    if (auto* error = std::get_if<std::string>(&current)) return Failure{*error};
    kept_ = std::get<KeptCertificate>(std::move(current));
    useCertificate(kept_->pem, kept_->sha256);
    loadedAt_ = surroundings_.now();
    // One made before a restart is told again.
    if (surroundings_.now() >= nextTime()) prepareNext();
  } else {
    // Browsers pin only ECDSA P-256 certificates valid for at most 14 days;
    // the request's defaults are exactly that, for 127.0.0.1, ::1 and localhost.
    try {
      auto generated = transport::tls::generateCertificate(transport::tls::CertificateRequest{});
      useCertificate({std::move(generated.certificatePem), std::move(generated.privateKeyPem)}, generated.sha256);
    } catch (const std::exception& error) {
      return Failure{fmt::format("cannot generate a certificate: {}", error.what()), 1};
    }
  }
  return std::nullopt;
}

void RelayProcess::useCertificate(const transport::ServerCredentials& pem, const transport::Sha256Digest& digest) {
  pem_ = pem;
  digest_ = digest;
  certificateNotAfter_ = notAfterOf(pem);
}

std::optional<RelayProcess::Failure> RelayProcess::loadAccess() {
  AccessRules rules;
  if (options_.tokenFile) {
    auto tokens = readTokenFile(*options_.tokenFile);
    if (auto* error = std::get_if<std::string>(&tokens)) return Failure{*error};
    rules.tokens = std::get<TokenSet>(std::move(tokens));
  }
  rules.origins = options_.allowedOrigins;
  access_.setRules(std::move(rules));
  if (options_.metricsTokenFile) {
    auto tokens = readTokenFile(*options_.metricsTokenFile);
    if (auto* error = std::get_if<std::string>(&tokens)) return Failure{*error};
    metricsTokens_ = std::get<TokenSet>(std::move(tokens));
  }
  return std::nullopt;
}

std::optional<RelayProcess::Failure> RelayProcess::openThreads() {
  const std::size_t threadCount = options_.threads.value_or(defaultThreadCount());
  executors_.push_back(context_.get_executor());
  for (std::size_t i = 1; i < threadCount; ++i) {
    otherContexts_.push_back(std::make_unique<asio::io_context>(1));
    executors_.push_back(otherContexts_.back()->get_executor());
  }
  threadClocks_.resize(threadCount);
  ::pthread_getcpuclockid(::pthread_self(), &threadClocks_[0]);

  RelayConfig relayConfig = options_.relay;
  // The host behind the TAP device answers ARP for its own addresses; the
  // DHCP server must not answer for one of them as well.
  if (options_.tap) relayConfig.hostHoldsAddress = hostHoldsIpv4Address;
  relays_ = Relay::createGroup(executors_, std::move(relayConfig));
  if (options_.tap) {
    auto opened = TapDevice::open(context_.get_executor(), *options_.tap);
    if (auto* error = std::get_if<std::string>(&opened)) return Failure{*error};
    relays_.front()->attachTap(std::get<std::shared_ptr<TapDevice>>(std::move(opened)));
  }
  if (options_.nat) {
    // The egress policy refuses the host's own addresses: a relay that
    // cannot tell them does not start with the port.
    if (auto why = hostAddressesUnreadable()) {
      return Failure{fmt::format("--nat needs the host's own addresses to keep guests from them, and cannot read them "
                                 "({}); under systemd allow AF_NETLINK (packaging/tolvane-relay-nat.conf)",
                                 *why)};
    }
    auto library = loadSlirp();
    if (auto* error = std::get_if<std::string>(&library)) return Failure{*error};
    slirpVersion_ = std::get<const SlirpLibrary*>(library)->versionString();
    auto opened = NatPort::open(context_.get_executor(), *std::get<const SlirpLibrary*>(library), *options_.nat,
                                [cache = std::make_shared<HostAddressCache>()](const Ipv4Address& address) {
                                  return cache->holds(address);
                                });
    if (auto* error = std::get_if<std::string>(&opened)) return Failure{*error, 1};
    relays_.front()->attachNat(std::get<std::shared_ptr<NatPort>>(std::move(opened)));
  }
  return std::nullopt;
}

std::optional<RelayProcess::Failure> RelayProcess::restoreState() {
  if (!store_) return std::nullopt;
  leasePath_ = store_->directory() / kLeaseFileName;
  ReadLeases read;
  // A lease file that cannot be read costs addresses, not the relay: the
  // pool starts empty and the next write replaces the file.
  if (auto error = readLeaseFile(*leasePath_, read)) {
    log().warn("address leases not restored: {}", *error);
    return std::nullopt;
  }
  if (read.skipped > 0) {
    log().warn("{}: {} lines skipped (not \"MAC IPv4\", or beyond {} leases), the first at line {}",
               leasePath_->string(), read.skipped, kMaxLeases, *read.firstSkipped);
  }
  const auto refused = relays_.front()->restoreAddressBindings(read.bindings);
  if (!refused.empty()) {
    log().warn("{}: {} leases outside the pool {} x {} or doubled were dropped, the first {} {}", leasePath_->string(),
               refused.size(), formatIpv4(options_.relay.poolStart), options_.relay.poolSize,
               formatMac(refused.front().mac), formatIpv4(refused.front().address));
  }
  if (!read.bindings.empty()) {
    log().info("{} address leases restored from {}", read.bindings.size() - refused.size(), leasePath_->string());
  }
  savedLeaseChanges_ = relays_.front()->addressBindingChanges();

  peerPath_ = store_->directory() / kPeerFileName;
  std::size_t skipped = 0;
  if (auto error = readPeerFile(*peerPath_, formerPeers_, skipped)) {
    log().warn("former sessions not told of the restart: {}", *error);
  } else if (skipped > 0) {
    log().warn("{}: {} lines skipped", peerPath_->string(), skipped);
  }
  // What was dropped leaves the file at the next write.
  if (!refused.empty() || read.skipped > 0) savedLeaseChanges_ = ~std::uint64_t{0};
  return std::nullopt;
}

void RelayProcess::saveLeases() {
  if (!leasePath_ || relays_.empty()) return;
  std::uint64_t changes = 0;
  auto bindings = relays_.front()->addressBindings(&changes);
  if (changes == savedLeaseChanges_) return;
  if (auto error = writeLeaseFile(*leasePath_, bindings)) {
    log().error("address leases not kept: {}", *error);
    return;
  }
  savedLeaseChanges_ = changes;
}

void RelayProcess::savePeers(bool stopping) {
  if (!peerPath_) return;
  std::vector<transport::FormerPeer> all;
  if (!stopping) {
    const std::lock_guard lock(gathered_->mutex);
    gathered_->perThread.resize(endpoints_.size());
    gathered_->perThread[0] = endpoints_[0]->livePeers(kMaxFormerPeers);
    for (const auto& each : gathered_->perThread) all.insert(all.end(), each.begin(), each.end());
  }
  // The other threads' for the next write: each endpoint is used on its own thread only.
  for (std::size_t i = 1; !stopping && i < endpoints_.size(); ++i) {
    asio::post(executors_[i], [gathered = gathered_, endpoint = endpoints_[i], i] {
      auto peers = endpoint->livePeers(kMaxFormerPeers);
      const std::lock_guard lock(gathered->mutex);
      if (i < gathered->perThread.size()) gathered->perThread[i] = std::move(peers);
    });
  }
  std::string text = formatPeers(all);
  if (text == savedPeers_) return;
  if (auto error = writePeerFile(*peerPath_, text)) {
    log().error("former sessions not kept: {}", *error);
    return;
  }
  savedPeers_ = std::move(text);
}

void RelayProcess::resetFormerPeers() {
  if (formerPeers_.empty()) return;
  const std::size_t done = endpoints_.front()->resetFormerPeers(formerPeers_);
  formerPeers_.erase(formerPeers_.begin(), formerPeers_.begin() + static_cast<std::ptrdiff_t>(done));
  if (formerPeers_.empty()) return;
  resetPace_.expires_after(kResetPace);
  resetPace_.async_wait([this](const std::error_code& ec) {
    if (!ec) resetFormerPeers();
  });
}

void RelayProcess::scheduleStateSave() {
  stateSave_.expires_after(kStateSaveInterval);
  stateSave_.async_wait([this](const std::error_code& ec) {
    if (ec) return;
    saveLeases();
    savePeers(false);
    scheduleStateSave();
  });
}

std::optional<RelayProcess::Failure> RelayProcess::openMetrics() {
  if (!options_.metrics) return std::nullopt;
  auto opened = MetricsServer::open(context_.get_executor(), *options_.metrics, [this] { return renderMetrics(); });
  if (auto* error = std::get_if<std::string>(&opened)) {
    return Failure{fmt::format("cannot listen for metrics on {}:{}: {}", options_.metrics->address().to_string(),
                               options_.metrics->port(), *error),
                   1};
  }
  metrics_ = std::get<std::shared_ptr<MetricsServer>>(std::move(opened));
  metrics_->setTokens(metricsTokens_);
  return std::nullopt;
}

std::string RelayProcess::renderMetrics() const {
  MetricsSnapshot snapshot;
  snapshot.version = kVersion;
  snapshot.process = readProcessStats();
  snapshot.certificateNotAfter = certificateNotAfter_;
  if (kept_) {
    snapshot.certificateSwitchAt = std::chrono::duration<double>(switchTime().time_since_epoch()).count();
  }
  if (next_) snapshot.nextCertificateSha256 = transport::tls::toHex(next_->sha256);
  snapshot.sessions = relays_.front()->sessionCount();
  snapshot.registeredSessions = relays_.front()->registeredCount();
  snapshot.learnedMacs = relays_.front()->learnedMacCount();
  for (const auto& each : relays_) {
    snapshot.relay += each->counters();
    snapshot.oversizedDropped += each->oversizedDropped();
    snapshot.sendQueues += each->queueGauges();
  }
  snapshot.access = access_.counters();
  snapshot.admittedByToken = access_.admittedByToken();
  for (const auto& each : endpoints_) snapshot.server += each->counters();
  // The first thread is this one, which also serves the metrics.
  for (std::size_t i = 0; i < threadClocks_.size(); ++i) {
    timespec used{};
    const double seconds =
        ::clock_gettime(threadClocks_[i], &used) == 0 ? double(used.tv_sec) + double(used.tv_nsec) / 1e9 : 0.0;
    snapshot.threads.push_back({i == 0 ? std::string("main") : fmt::format("forwarding-{}", i), seconds});
  }
  if (const NatPort* nat = relays_.front()->nat()) {
    NatMetrics& out = snapshot.nat.emplace();
    const NatCounters& counts = nat->counters();
    out.bytesOut = counts.bytesOut;
    out.bytesIn = counts.bytesIn;
    out.connectionsOut = counts.connectionsOut;
    for (std::size_t i = 0; i < counts.refused.size(); ++i) {
      // An allow rule refuses nothing.
      if (nat->ruleNames()[i].starts_with("allow ")) continue;
      out.refusedByRule.emplace_back(nat->ruleNames()[i], counts.refused[i]);
    }
  }
  return relay::renderMetrics(snapshot);
}

std::optional<RelayProcess::Failure> RelayProcess::listen() {
  transport::ServerConfig server;
  server.listen = options_.listen;
  server.credentials = pem_;
  // The relay's own sweep closes silent sessions; QUIC's idle timer only
  // catches connections that go dead without one.
  server.idleTimeout = std::max(options_.relay.sessionTimeout, std::chrono::seconds(30));
  // Room beyond the session bound so refused clients still hear why.
  server.maxConnections = options_.relay.maxSessions + 64;
  server.handshakesPerAddressPerSecond = options_.handshakeRate;
  server.connectionsPerThread = options_.sessionsPerThread;
  server.repair = options_.repair;
  if (options_.relay.order) server.extensions.emplace_back(protocol::kOrderExtension);
  server.connectPolicy = [this](const transport::ConnectRequest& request) { return access_.decide(request); };

  auto listened = transport::listenWebTransportThreads(executors_, server);
  if (auto* error = std::get_if<std::error_code>(&listened)) {
    return Failure{fmt::format("cannot listen on {}: {}", formatEndpoint(options_.listen), error->message()), 1};
  }
  auto& sockets = std::get<transport::ServerThreads>(listened);
  steeredByKernel_ = sockets.steeredByKernel;
  // A kernel that caps the buffers (net.core.rmem_max, wmem_max; under a
  // service manager without CAP_NET_ADMIN) drops bursts the relay would
  // have carried: operators hear of it at start, not from lost frames.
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
  endpoints_ = std::move(sockets.endpoints);
  return std::nullopt;
}

void RelayProcess::start() {
  const std::string local = formatEndpoint(localEndpoint());
  std::FILE* out = surroundings_.out;
  std::fprintf(out, "cert-sha256 %s\n", transport::tls::toHex(digest_).c_str());
  if (metrics_) {
    const auto at = metrics_->localEndpoint();
    const std::string host = at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
    std::fprintf(out, "metrics http://%s:%u/metrics\n", host.c_str(), at.port());
  }
  std::fprintf(out, "listening %s\n", local.c_str());
  std::fflush(out);
  if (!access_.requiresToken()) {
    std::fprintf(surroundings_.err, "tolvane-relay: open relay: no --token-file, so anyone who can reach %s may join\n",
                 local.c_str());
  }
  logSettings();

  for (std::size_t i = 0; i < relays_.size(); ++i) relays_[i]->start(endpoints_[i]);
  if (metrics_) metrics_->start();
  if (kept_) scheduleRenewal();
  if (leasePath_) scheduleStateSave();
  if (!formerPeers_.empty()) {
    log().info("telling {} clients of the relay before its restart that their sessions are gone", formerPeers_.size());
    resetFormerPeers();
  }
}

void RelayProcess::logSettings() const {
  const RelayConfig& config = options_.relay;
  const std::string local = formatEndpoint(localEndpoint());
  log().info("relay {} listening on {}: {} mode, pool {} x {}, session timeout {}s, at most {} sessions, {}", kVersion,
             local, config.echo ? "echo" : "switch", formatIpv4(config.poolStart), config.poolSize,
             config.sessionTimeout.count(), config.maxSessions,
             access_.requiresToken() ? "tokens required" : "open to anyone");
  if (executors_.size() > 1) {
    log().info("{} forwarding threads; packets reach their connection's thread {}", executors_.size(),
               steeredByKernel_ ? "in the kernel (SO_ATTACH_REUSEPORT_CBPF)"
                                : "by hand-over between threads (the kernel took no steering program)");
  }
  if (options_.tap) log().info("TAP device {} attached as a switch port", *options_.tap);
  if (options_.nat) {
    const NatSettings& nat = *options_.nat;
    log().info("NAT gateway at {}, DNS forwarder at {} (libslirp {}), {} egress rules of the operator's, {} port forwards",
               formatIpv4(nat.gateway), formatIpv4(nat.dns), slirpVersion_, nat.rules.size(), nat.forwards.size());
  }
  if (config.dhcp) {
    log().info("answering DHCP as {} (netmask {}{})", formatIpv4(config.dhcp->serverAddress),
               formatIpv4(config.dhcp->subnetMask),
               config.dhcp->router ? ", router " + formatIpv4(*config.dhcp->router) : std::string());
  }
  if (kept_) {
    log().info("{} certificate from {}: sha256 {}", kept_->fresh ? "new" : "kept", store_->directory().string(),
               transport::tls::toHex(kept_->sha256));
  }
}

// The forwarding threads decide CONNECTs meanwhile: new tokens reach them as
// a new snapshot of the access rules, and a decision under way finishes
// with the old one.
void RelayProcess::reload() {
  if (options_.tokenFile) {
    auto tokens = readTokenFile(*options_.tokenFile);
    if (auto* error = std::get_if<std::string>(&tokens)) {
      log().error("SIGHUP: keeping the previous tokens: {}", *error);
    } else {
      log().info("SIGHUP: {} tokens read from {}", std::get<TokenSet>(tokens).size(), *options_.tokenFile);
      access_.setTokens(std::get<TokenSet>(std::move(tokens)));
      // Each relay on its own thread.
      auto withdrawn = [this](std::string_view target) { return !access_.tokenStillAccepted(target); };
      relays_.front()->closeWithdrawnSessions(withdrawn);
      for (std::size_t i = 1; i < relays_.size(); ++i)
        asio::post(executors_[i], [each = relays_[i], withdrawn] { each->closeWithdrawnSessions(withdrawn); });
    }
  }
  if (options_.metricsTokenFile) {
    auto tokens = readTokenFile(*options_.metricsTokenFile);
    if (auto* error = std::get_if<std::string>(&tokens)) {
      log().error("SIGHUP: keeping the previous metrics tokens: {}", *error);
    } else {
      metrics_->setTokens(std::get<TokenSet>(std::move(tokens)));
    }
  }
  if (options_.certFile) {
    auto files = readCredentialFiles(*options_.certFile, *options_.keyFile);
    if (auto* error = std::get_if<std::string>(&files)) {
      log().error("SIGHUP: keeping the previous certificate: {}", *error);
    } else if (auto failed = replaceCredentials(std::get<Credentials>(files).pem)) {
      log().error("SIGHUP: keeping the previous certificate: {}", *failed);
    } else {
      useCertificate(std::get<Credentials>(files).pem, std::get<Credentials>(files).digest);
      announceCertificate("SIGHUP: certificate reloaded for new connections");
    }
  }
}

std::optional<std::string> RelayProcess::replaceOnThread(std::size_t thread,
                                                         const transport::ServerCredentials& pem) {
  // Before run() the other loops do not run yet, and nothing else uses
  // their endpoints: the call is made from here then.
  const auto& take = surroundings_.takeCredentials;
  if (thread == 0 || threads_.empty()) return take(thread, *endpoints_[thread], pem);
  std::promise<std::optional<std::string>> result;
  auto done = result.get_future();
  asio::post(executors_[thread], [&result, &take, thread, each = endpoints_[thread], &pem] {
    result.set_value(take(thread, *each, pem));
  });
  return done.get();
}

std::optional<std::string> RelayProcess::replaceCredentials(const transport::ServerCredentials& pem) {
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    auto failed = replaceOnThread(i, pem);
    if (!failed) continue;
    // Half the threads on the new certificate would have clients pinned to
    // either hash fail at random; all stay on the one they had.
    for (std::size_t done = 0; done < i; ++done) {
      if (auto back = replaceOnThread(done, pem_)) {
        log().error("forwarding thread {} cannot go back to the previous certificate: {}", done, *back);
      }
    }
    return i == 0 ? *failed : fmt::format("forwarding thread {}: {}", i, *failed);
  }
  return std::nullopt;
}

void RelayProcess::announceCertificate(std::string_view why) const {
  const std::string hex = transport::tls::toHex(digest_);
  std::fprintf(surroundings_.out, "cert-sha256 %s\n", hex.c_str());
  std::fflush(surroundings_.out);
  log().info("{}: certificate sha256 {} (clients pin it as this hex text)", why, hex);
}

std::optional<transport::Sha256Digest> RelayProcess::nextCertificateDigest() const {
  if (!next_) return std::nullopt;
  return next_->sha256;
}

void RelayProcess::prepareNext() {
  auto made = store_->next(surroundings_.now());
  if (auto* error = std::get_if<std::string>(&made)) {
    log().error("cannot make the next certificate in {}: {}", store_->directory().string(), *error);
    return;
  }
  next_ = std::get<KeptCertificate>(std::move(made));
  const auto switchAt = std::chrono::system_clock::to_time_t(switchTime());
  log().warn("next certificate sha256 {} is served from {:%Y-%m-%d %H:%M:%S} UTC on (now sha256 {}): give clients "
             "that pin the certificate both hashes",
             transport::tls::toHex(next_->sha256), fmt::gmtime(switchAt), transport::tls::toHex(kept_->sha256));
}

void RelayProcess::switchToNext() {
  if (!next_) prepareNext();
  if (!next_) return;
  if (auto failed = replaceCredentials(next_->pem)) {
    log().error("the next certificate does not load: {}; still serving sha256 {}, trying again in a minute", *failed,
                transport::tls::toHex(digest_));
    return;
  }
  // Only now is the served pair on disk replaced, so that a restart and
  // --show-cert-hash find the one that is served.
  if (auto failed = store_->promote()) {
    log().error("cannot keep the new certificate in {}: {}", store_->directory().string(), *failed);
  }
  kept_ = std::move(next_);
  next_.reset();
  switchedOnce_ = true;
  useCertificate(kept_->pem, kept_->sha256);
  announceCertificate("certificate renewed before expiry");
}

void RelayProcess::renew() {
  if (!kept_) return;
  const auto now = surroundings_.now();
  if (now >= switchTime()) switchToNext();
  if (!next_ && now >= nextTime()) prepareNext();
  scheduleRenewal();
}

std::chrono::system_clock::time_point RelayProcess::nextTime() const {
  if (options_.certificateSwitchAfter && !switchedOnce_) return loadedAt_;
  return CertificateStore::nextTime(*kept_);
}

std::chrono::system_clock::time_point RelayProcess::switchTime() const {
  if (options_.certificateSwitchAfter && !switchedOnce_) return loadedAt_ + *options_.certificateSwitchAfter;
  return CertificateStore::renewalTime(*kept_);
}

void RelayProcess::scheduleRenewal() {
  auto dueAt = switchTime();
  if (!next_) dueAt = std::min(dueAt, nextTime());
  const auto due = dueAt - surroundings_.now();
  // Past due means the last try failed: the next one a minute later.
  const auto wait = due > std::chrono::system_clock::duration::zero()
                        ? std::min<std::chrono::system_clock::duration>(due, kRenewalCheck)
                        : std::chrono::system_clock::duration(kRetry);
  renewal_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  renewal_.async_wait([this](const std::error_code& ec) {
    if (!ec) renew();
  });
}

void RelayProcess::stop() {
  relays_.front()->stop();
  for (std::size_t i = 1; i < relays_.size(); ++i) asio::post(executors_[i], [each = relays_[i]] { each->stop(); });
  if (metrics_) metrics_->stop();
  renewal_.cancel();
  stateSave_.cancel();
  resetPace_.cancel();
  saveLeases();
  savePeers(true);
  grace_.expires_after(kStopGrace);
  grace_.async_wait([&context = context_](const std::error_code& ec) {
    if (!ec) context.stop();
  });
}

void RelayProcess::stopNow() { context_.stop(); }

void RelayProcess::runLoop(asio::io_context& loop) const {
  if (options_.busyPoll.count() > 0) {
    runWithBriefSpin(loop, options_.busyPoll);
  } else {
    loop.run();
  }
}

void RelayProcess::run() {
  for (std::size_t i = 0; i < otherContexts_.size(); ++i) {
    asio::io_context& loop = *otherContexts_[i];
    threads_.emplace_back([this, &loop] {
      auto busy = asio::make_work_guard(loop);
      runLoop(loop);
    });
    ::pthread_getcpuclockid(threads_.back().native_handle(), &threadClocks_[i + 1]);
  }
  runLoop(context_);
  for (auto& loop : otherContexts_) loop->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

std::size_t RelayProcess::sessionCount() const { return relays_.front()->sessionCount(); }

asio::ip::udp::endpoint RelayProcess::localEndpoint() const { return endpoints_.front()->localEndpoint(); }

}  // namespace tolvane::relay
