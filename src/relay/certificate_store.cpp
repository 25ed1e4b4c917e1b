#include "relay/certificate_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "relay/text_file.h"
#include "transport/tls/certificate.h"

namespace tolvane::relay {

namespace {

constexpr const char* kCertificateFile = "cert.pem";
constexpr const char* kKeyFile = "key.pem";

std::string systemError(const std::string& what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

// Writes `text` to `path` through a temporary file with `mode`, then renames.
std::optional<std::string> writeReplacing(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  const std::string temporary = path.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return systemError("cannot create " + temporary, errno);
  // The umask may have taken bits away; the mode asked for is the one meant.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temporary.c_str());
    return systemError("cannot write " + temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    return systemError("cannot replace " + path.string(), renameError);
  }
  return std::nullopt;
}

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

std::variant<KeptCertificate, std::string> CertificateStore::read() const {
  const auto certificatePath = directory_ / kCertificateFile;
  const auto keyPath = directory_ / kKeyFile;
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

std::variant<KeptCertificate, std::string> CertificateStore::current(std::chrono::system_clock::time_point now) const {
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
    return systemError("cannot create state directory " + directory_.string(), errno);
  }
  struct stat status{};
  if (::stat(directory_.c_str(), &status) != 0) return systemError("cannot use state directory " + directory_.string(), errno);
  if (!S_ISDIR(status.st_mode)) return fmt::format("state directory {} is not a directory", directory_.string());

  auto kept = read();
  if (auto* usable = std::get_if<KeptCertificate>(&kept)) {
    const auto info = transport::tls::inspectCertificate(usable->pem.certificateChainPem);
    if (info && info->notBefore <= now && now < renewalTime(*usable)) {
      if (auto error = exposedKey(directory_ / kKeyFile)) return *error;
      return kept;
    }
  }

  transport::tls::CertificateRequest request;
  request.notBefore = now - std::chrono::minutes(1);
  transport::tls::GeneratedCertificate generated;
  try {
    generated = transport::tls::generateCertificate(request);
  } catch (const std::exception& error) {
    return fmt::format("cannot generate a certificate: {}", error.what());
  }
  // The key first: a certificate on disk without its key would be useless.
  if (auto error = writeReplacing(directory_ / kKeyFile, generated.privateKeyPem, 0600)) return *error;
  if (auto error = writeReplacing(directory_ / kCertificateFile, generated.certificatePem, 0644)) return *error;
  KeptCertificate fresh;
  fresh.pem = {std::move(generated.certificatePem), std::move(generated.privateKeyPem)};
  fresh.sha256 = generated.sha256;
  fresh.notAfter = *request.notBefore + request.validity;
  fresh.fresh = true;
  return fresh;
}

}  // namespace tolvane::relay
