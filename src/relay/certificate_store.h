#pragma once
// The relay's self-signed certificate kept in a state directory, so that
// its hash, which clients pin, survives restarts. A kept certificate is
// served while it has more than a day left; then the next one (the same
// 14-day validity browsers accept for pinned hashes) takes its place. The
// next one is made days ahead, so operators can hand clients both hashes
// before the switch and no pinned client is cut off by it.
//
//   DIR/cert.pem        the certificate served, mode 0644
//   DIR/key.pem         its private key, mode 0600
//   DIR/next-cert.pem   the one served after the switch, mode 0644
//   DIR/next-key.pem    its private key, mode 0600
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
  // How long before that switch the next certificate is made and told.
  static constexpr std::chrono::hours kNextAhead{3 * 24};

  explicit CertificateStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The kept certificate when it is usable at `now` for more than
  // kRenewBefore, else the kept next one put in its place when that is
  // usable, else a new one written in its place; an error text when the
  // directory cannot be made, read or written, or when the kept key is
  // open to others than its owner (it is neither served nor replaced then).
  std::variant<KeptCertificate, std::string> current(std::chrono::system_clock::time_point now) const;

  // The kept certificate as it is, without making one; an error text when
  // there is none or it does not load.
  std::variant<KeptCertificate, std::string> read() const;
  // The kept next certificate as it is, the same way.
  std::variant<KeptCertificate, std::string> readNext() const;

  // The kept next certificate when it can still be served at `now` until
  // its own renewal time, else a new one written as the next. The served
  // pair on disk is not touched: until promote() a restart serves it still.
  std::variant<KeptCertificate, std::string> next(std::chrono::system_clock::time_point now) const;

  // Makes the kept next certificate the served one on disk. Called once
  // the endpoints took it, so what is on disk is what is served.
  std::optional<std::string> promote() const;

  // When `kept` stops being served and the next one takes its place.
  static std::chrono::system_clock::time_point renewalTime(const KeptCertificate& kept) {
    return kept.notAfter - kRenewBefore;
  }
  // When the certificate to follow `kept` is made.
  static std::chrono::system_clock::time_point nextTime(const KeptCertificate& kept) {
    return renewalTime(kept) - kNextAhead;
  }

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::variant<KeptCertificate, std::string> readPair(const char* certificateFile, const char* keyFile) const;
  std::optional<std::string> makeDirectory() const;
  // A new pair written to these files.
  std::variant<KeptCertificate, std::string> make(std::chrono::system_clock::time_point now,
                                                  const char* certificateFile, const char* keyFile) const;
  bool servable(const KeptCertificate& kept, std::chrono::system_clock::time_point now) const;

  std::filesystem::path directory_;
};

}  // namespace tolvane::relay
