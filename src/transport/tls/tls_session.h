#pragma once
// GnuTLS sessions for QUIC (TLS 1.3 only, ALPN, SNI) and the client's
// server-certificate checks. Used by the QUIC layer only.
#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "transport/tls/client_tls_options.h"
#include "transport/webtransport.h"

namespace tolvane::transport::tls {

// Client credentials: the trust store for RootsVerified (system roots plus
// NODE_EXTRA_CA_CERTS, read at creation), nothing for HashPinned.
class ClientTlsContext {
 public:
  static std::shared_ptr<ClientTlsContext> create(CertificateVerification mode);
  ~ClientTlsContext();
  ClientTlsContext(const ClientTlsContext&) = delete;
  ClientTlsContext& operator=(const ClientTlsContext&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  gnutls_priority_t priorities() const { return priorities_; }

 private:
  ClientTlsContext() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priorities_ = nullptr;  // shared by its sessions (GnuTLS counts their references)
};

class ServerTlsContext {
 public:
  // The error text when the PEM texts do not load.
  static std::variant<std::shared_ptr<ServerTlsContext>, std::string> create(const ServerCredentials& credentials);
  ~ServerTlsContext();
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  gnutls_priority_t priorities() const { return priorities_; }

 private:
  ServerTlsContext() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  // Parsed once for every session: a session's own copy is about 8 kB.
  gnutls_priority_t priorities_ = nullptr;
};

// Owns a gnutls_session_t.
struct SessionDeleter {
  void operator()(gnutls_session_t session) const;
};
using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

// A client session: TLS 1.3 priorities, ALPN, SNI (not for IP literals).
// The caller adds the QUIC hooks and the verify function.
std::variant<Session, std::string> makeClientSession(const ClientTlsContext& context,
                                                     const ClientTlsOptions& options);
std::variant<Session, std::string> makeServerSession(const ServerTlsContext& context, const std::string& alpn);

// True when the negotiated ALPN protocol equals `alpn`.
bool alpnSelected(gnutls_session_t session, const std::string& alpn);

struct CertificateFailure {
  std::uint8_t alert = 42;  // TLS alert to send
  std::string description;  // "certificate rejected: ..."
};

// Checks the server's certificate in a client session as `options` ask.
std::optional<CertificateFailure> checkServerCertificate(gnutls_session_t session,
                                                         const ClientTlsOptions& options);

// The host without IPv6 brackets; whether it is an IP literal.
std::string bareHost(const std::string& host);
bool isIpLiteral(const std::string& host);

}  // namespace tolvane::transport::tls
