#include "relay/certificate_store.h"

#include <sys/stat.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "relay/replacing_file.h"
#include "relay/text_file.h"
#include "transport/tls/certificate.h"

namespace tolvane::relay {

namespace {

constexpr const char* kCertificateFile = "cert.pem";
constexpr const char* kKeyFile = "key.pem";
constexpr const char* kNextCertificateFile = "next-cert.pem";
constexpr const char* kNextKeyFile = "next-key.pem";

std::string systemError(const std::string& what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

// Why the kept key must not be served: anyone else who could read it can
// pose as this relay to every client that pins its certificate. It is
// refused rather than replaced, since a new pair changes the hash those
// clients pin; the operator chooses.
std::optional<std::string> exposedKey(const std::filesystem::path& keyPath) {
  struct stat status{};
  if (::stat(keyPath.c_str(), &status) != 0) return systemError("cannot use " + keyPath.string(), errno);
  if ((status.st_mode & 077) == 0) return std::nullopt;
  return fmt::format("{} is open to others than its owner (mode {:04o}): run chmod 600 {} to keep using it, or "
                     "remove it for a new certificate (clients pinning the old hash then need the new one)",
                     keyPath.string(), status.st_mode & 07777, keyPath.string());
}

}  // namespace

std::variant<KeptCertificate, std::string> CertificateStore::readPair(const char* certificateFile,
                                                                   const char* keyFile) const {
  const auto certificatePath = directory_ / certificateFile;
  const auto keyPath = directory_ / keyFile;
  std::string error;
  auto chain = readTextFile(certificatePath.string(), 1 << 20, error);
  if (!chain) return error;
  auto key = readTextFile(keyPath.string(), 1 << 20, error);
  if (!key) return error;
  KeptCertificate kept;
  kept.pem = {std::move(*chain), std::move(*key)};
  const auto info = transport::tls::inspectCertificate(kept.pem.certificateChainPem);
  if (!info) return fmt::format("{} holds no PEM certificate", certificatePath.string());
  if (auto mismatch = transport::tls::checkKeyPair(kept.pem.certificateChainPem, kept.pem.privateKeyPem)) {
    return fmt::format("{} and {} do not load together: {}", certificatePath.string(), keyPath.string(), *mismatch);
  }
  kept.sha256 = info->sha256;
  kept.notAfter = info->notAfter;
  return kept;
}

std::variant<KeptCertificate, std::string> CertificateStore::read() const { return readPair(kCertificateFile, kKeyFile); }

std::variant<KeptCertificate, std::string> CertificateStore::readNext() const {
  return readPair(kNextCertificateFile, kNextKeyFile);
}

std::optional<std::string> CertificateStore::makeDirectory() const {
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
    return systemError("cannot create state directory " + directory_.string(), errno);
  }
  struct stat status{};
  if (::stat(directory_.c_str(), &status) != 0) return systemError("cannot use state directory " + directory_.string(), errno);
  if (!S_ISDIR(status.st_mode)) return fmt::format("state directory {} is not a directory", directory_.string());
  return std::nullopt;
}

bool CertificateStore::servable(const KeptCertificate& kept, std::chrono::system_clock::time_point now) const {
  const auto info = transport::tls::inspectCertificate(kept.pem.certificateChainPem);
  return info && info->notBefore <= now && now < renewalTime(kept);
}

std::variant<KeptCertificate, std::string> CertificateStore::make(std::chrono::system_clock::time_point now,
                                                                  const char* certificateFile,
                                                                  const char* keyFile) const {
  transport::tls::CertificateRequest request;
  request.notBefore = now - std::chrono::minutes(1);
  transport::tls::GeneratedCertificate generated;
  try {
    generated = transport::tls::generateCertificate(request);
  } catch (const std::exception& error) {
    return fmt::format("cannot generate a certificate: {}", error.what());
  }
  // The key first: a certificate on disk without its key would be useless.
  if (auto error = writeFileReplacing(directory_ / keyFile, generated.privateKeyPem, 0600)) return *error;
  if (auto error = writeFileReplacing(directory_ / certificateFile, generated.certificatePem, 0644)) return *error;
  KeptCertificate fresh;
  fresh.pem = {std::move(generated.certificatePem), std::move(generated.privateKeyPem)};
  fresh.sha256 = generated.sha256;
  fresh.notAfter = *request.notBefore + request.validity;
  fresh.fresh = true;
  return fresh;
}

std::variant<KeptCertificate, std::string> CertificateStore::current(std::chrono::system_clock::time_point now) const {
  if (auto error = makeDirectory()) return *error;

  // A promotion cut short between its two renames left the new key served
  // beside the old certificate; the new certificate still waits as the next.
  if (std::holds_alternative<std::string>(read()) && !std::filesystem::exists(directory_ / kNextKeyFile) &&
      std::holds_alternative<KeptCertificate>(readPair(kNextCertificateFile, kKeyFile))) {
    if (::rename((directory_ / kNextCertificateFile).c_str(), (directory_ / kCertificateFile).c_str()) != 0) {
      return systemError("cannot replace " + (directory_ / kCertificateFile).string(), errno);
    }
  }

  auto kept = read();
  if (auto* usable = std::get_if<KeptCertificate>(&kept); usable && servable(*usable, now)) {
    if (auto error = exposedKey(directory_ / kKeyFile)) return *error;
    return kept;
  }
  // Due or unusable: the next one takes its place when it can be served.
  auto next = readNext();
  if (auto* usable = std::get_if<KeptCertificate>(&next); usable && servable(*usable, now)) {
    if (auto error = exposedKey(directory_ / kNextKeyFile)) return *error;
    if (auto error = promote()) return *error;
    usable->fresh = true;
    return next;
  }
  std::error_code ignored;
  std::filesystem::remove(directory_ / kNextCertificateFile, ignored);
  std::filesystem::remove(directory_ / kNextKeyFile, ignored);
  return make(now, kCertificateFile, kKeyFile);
}

std::variant<KeptCertificate, std::string> CertificateStore::next(std::chrono::system_clock::time_point now) const {
  if (auto error = makeDirectory()) return *error;
  auto kept = readNext();
  if (auto* usable = std::get_if<KeptCertificate>(&kept); usable && servable(*usable, now)) {
    if (auto error = exposedKey(directory_ / kNextKeyFile)) return *error;
    return kept;
  }
  return make(now, kNextCertificateFile, kNextKeyFile);
}

std::optional<std::string> CertificateStore::promote() const {
  // The key first, as when a pair is written: current() finishes a
  // promotion that stopped in between.
  for (const auto& [from, to] : {std::pair{kNextKeyFile, kKeyFile}, std::pair{kNextCertificateFile, kCertificateFile}}) {
    if (::rename((directory_ / from).c_str(), (directory_ / to).c_str()) != 0) {
      return systemError("cannot replace " + (directory_ / to).string(), errno);
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::relay
