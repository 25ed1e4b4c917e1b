#pragma once
// The relay's self-signed certificate kept in a state directory, so that
// its hash, which clients pin, survives restarts. A kept certificate is
// used while it has more than a day left; then a new one (the same 14-day
// validity browsers accept for pinned hashes) replaces it on disk.
//
//   DIR/cert.pem   the certificate, mode 0644
//   DIR/key.pem    its private key, mode 0600
// DIR itself is created with mode 0700. Files are replaced by rename, so a
// crash leaves the old pair or the new one, never half of either.
#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "transport/webtransport.h"

namespace tolvane::relay {

struct KeptCertificate {
  transport::ServerCredentials pem;
  transport::Sha256Digest sha256{};
  std::chrono::system_clock::time_point notAfter;
  bool fresh = false;  // made by this call
};

class CertificateStore {
 public:
  // A certificate with no more than this left is replaced.
  static constexpr std::chrono::hours kRenewBefore{24};

  explicit CertificateStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The kept certificate when it is usable at `now` for more than
  // kRenewBefore, else a new one written in its place; an error text when
  // the directory cannot be made, read or written, or when the kept key is
  // open to others than its owner (it is neither served nor replaced then).
  std::variant<KeptCertificate, std::string> current(std::chrono::system_clock::time_point now) const;

  // The kept certificate as it is, without making one; an error text when
  // there is none or it does not load.
  std::variant<KeptCertificate, std::string> read() const;

  // When current() will next replace `kept`.
  static std::chrono::system_clock::time_point renewalTime(const KeptCertificate& kept) {
    return kept.notAfter - kRenewBefore;
  }

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

}  // namespace tolvane::relay
