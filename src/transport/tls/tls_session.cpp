#include "transport/tls/tls_session.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/logging.h"

namespace tolvane::transport::tls {
namespace {

constexpr std::string_view kLogTarget = "tolvane::transport";

// TLS 1.3 only; no middlebox compatibility mode (QUIC forbids it).
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// 14 days: 14 * 24 * 3600 = 1209600 seconds.
constexpr std::int64_t kMaxPinnedValiditySeconds = 1209600;

// TLS alert numbers (RFC 8446).
constexpr std::uint8_t kAlertBadCertificate = 42;
constexpr std::uint8_t kAlertCertificateExpired = 45;
constexpr std::uint8_t kAlertCertificateUnknown = 46;
constexpr std::uint8_t kAlertUnknownCa = 48;

// Pairs the alert number with a readable reason, so each check below can return in one statement.
CertificateFailure reject(std::uint8_t alert, std::string_view why) {
  return CertificateFailure{alert, "certificate rejected: " + std::string(why)};
}

struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  Crt() { gnutls_x509_crt_init(&crt); }
  ~Crt() { gnutls_x509_crt_deinit(crt); }
  Crt(const Crt&) = delete;
  Crt& operator=(const Crt&) = delete;
};

// The algorithm alone is not enough, because P-384 keys are ECDSA too; the curve decides.
bool isP256(gnutls_x509_crt_t crt) {
  if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) != GNUTLS_PK_ECDSA) return false;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{}, y{};
  if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) < 0) return false;
  // GnuTLS allocates both coordinates for the caller. They are not needed here, but must be freed.
  gnutls_free(x.data);
  gnutls_free(y.data);
  return curve == GNUTLS_ECC_CURVE_SECP256R1;
}

// Accepts a certificate by its hash in place of a chain and a host name, so neither of those is
// looked at. The validity period, its length and the key type must still pass. An empty digest
// list rejects every certificate.
std::optional<CertificateFailure> checkPinned(const gnutls_datum_t& der,
                                              const std::vector<Sha256Digest>& digests) {
  Sha256Digest digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, digest.data()) < 0)
    return reject(kAlertCertificateUnknown, "cannot hash certificate");
  // Comes before parsing, so that only a certificate whose exact bytes were pinned reaches the
  // parser.
  if (std::find(digests.begin(), digests.end(), digest) == digests.end())
    return reject(kAlertCertificateUnknown, "hash does not match");
  Crt crt;
  if (gnutls_x509_crt_import(crt.crt, &der, GNUTLS_X509_FMT_DER) < 0)
    return reject(kAlertBadCertificate, "certificate does not parse");
  const std::time_t notBefore = gnutls_x509_crt_get_activation_time(crt.crt);
  const std::time_t notAfter = gnutls_x509_crt_get_expiration_time(crt.crt);
  const std::time_t now = std::time(nullptr);
  if (notBefore == static_cast<std::time_t>(-1) || notAfter == static_cast<std::time_t>(-1))
    return reject(kAlertBadCertificate, "validity period unreadable");
  // Both ends are inclusive: a certificate is accepted in the very second of notBefore and of
  // notAfter.
  if (now < notBefore) return reject(kAlertCertificateUnknown, "not yet valid");
  if (now > notAfter) return reject(kAlertCertificateUnknown, "expired");
  // Limits the whole period, not the time remaining. Exactly 1209600 seconds passes and 1209601
  // fails, even if the certificate expires tomorrow.
  if (static_cast<std::int64_t>(notAfter) - static_cast<std::int64_t>(notBefore) > kMaxPinnedValiditySeconds)
    return reject(kAlertCertificateUnknown, "validity period longer than 14 days");
  if (!isP256(crt.crt)) return reject(kAlertCertificateUnknown, "public key is not ECDSA P-256");
  return std::nullopt;
}

// An IP literal is compared as raw bytes with the certificate's IP entries, anything else as a DNS
// name. For example, "[::1]" loses its brackets, parses as IPv6 and is checked with 16 bytes. The
// brackets have to go first, as inet_pton does not accept them.
std::optional<CertificateFailure> checkHostName(const gnutls_datum_t& der, const std::string& serverName) {
  Crt crt;
  if (gnutls_x509_crt_import(crt.crt, &der, GNUTLS_X509_FMT_DER) < 0)
    return reject(kAlertBadCertificate, "certificate does not parse");
  const std::string host = bareHost(serverName);
  if (host.empty()) return reject(kAlertBadCertificate, "host name mismatch");
  unsigned char ip[16];
  bool matches = false;
  if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
    matches = gnutls_x509_crt_check_ip(crt.crt, ip, 4, 0) != 0;
  } else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    matches = gnutls_x509_crt_check_ip(crt.crt, ip, 16, 0) != 0;
  } else {
    matches = gnutls_x509_crt_check_hostname2(crt.crt, host.c_str(), 0) != 0;
  }
  if (!matches) return reject(kAlertBadCertificate, "host name mismatch");
  return std::nullopt;
}

// Needs a session whose credentials hold the trusted roots, as ClientTlsContext::create() loads
// them for RootsVerified. The leaf is passed separately for the host name check, which runs only
// after the chain has passed.
std::optional<CertificateFailure> checkRoots(gnutls_session_t session, const gnutls_datum_t& leaf,
                                             const std::string& serverName) {
  unsigned status = 0;
  // The chain, its validity and the key purpose (server authentication);
  // the host name is checked below, with IP literals against IP SANs.
  gnutls_typed_vdata_st purpose{};
  purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
  purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  // A negative return means the verification could not be carried out. A chain that was examined
  // and found bad still returns success, with the reasons in `status`, so both must be tested.
  if (gnutls_certificate_verify_peers(session, &purpose, 1, &status) < 0)
    return reject(kAlertBadCertificate, "chain cannot be verified");
  // Several bits can be set at once, and the first match here picks the alert. A certificate that
  // is both expired and signed by an unknown authority is reported as expired, with alert 45
  // rather than 48.
  if (status != 0) {
    if (status & GNUTLS_CERT_EXPIRED) return reject(kAlertCertificateExpired, "expired");
    if (status & GNUTLS_CERT_NOT_ACTIVATED) return reject(kAlertBadCertificate, "not yet valid");
    if (status & GNUTLS_CERT_REVOKED) return reject(kAlertBadCertificate, "revoked");
    if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA))
      return reject(kAlertUnknownCa, "not signed by a trusted authority");
    if (status & GNUTLS_CERT_INSECURE_ALGORITHM) return reject(kAlertBadCertificate, "insecure signature algorithm");
    if (status & GNUTLS_CERT_PURPOSE_MISMATCH) return reject(kAlertBadCertificate, "not valid for server authentication");
    // Reached for status bits not named above; GnuTLS describes them in a buffer that must be
    // freed. If that fails too, the general text stands.
    gnutls_datum_t text{};
    std::string why = "chain verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
      why.assign(reinterpret_cast<const char*>(text.data), text.size);
      gnutls_free(text.data);
    }
    return reject(kAlertBadCertificate, why);
  }
  return checkHostName(leaf, serverName);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Strips one pair of brackets, the form URLs use for IPv6: "[::1]" becomes "::1", while
// "example.com" is unchanged. "[]" becomes empty, which checkHostName() rejects.
std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool isIpLiteral(const std::string& host) {
  const std::string bare = bareHost(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

void SessionDeleter::operator()(gnutls_session_t session) const { gnutls_deinit(session); }

std::shared_ptr<ClientTlsContext> ClientTlsContext::create(CertificateVerification mode) {
  std::shared_ptr<ClientTlsContext> context(new ClientTlsContext());
  if (gnutls_certificate_allocate_credentials(&context->credentials_) < 0) return nullptr;
  if (gnutls_priority_init(&context->priorities_, kPriority, nullptr) < 0) return nullptr;
  if (mode == CertificateVerification::RootsVerified) {
    const int loaded = gnutls_certificate_set_x509_system_trust(context->credentials_);
    if (loaded < 0)
      logging::logger(kLogTarget).warn("cannot load the system's trusted certificates: {}", gnutls_strerror(loaded));
    // Node.js adds these to its roots; so do we, so one setting serves both.
    if (const char* extra = std::getenv("NODE_EXTRA_CA_CERTS"); extra && *extra) {
      auto pem = readFile(extra);
      int added = -1;
      if (pem) {
        gnutls_datum_t datum{reinterpret_cast<unsigned char*>(pem->data()), static_cast<unsigned>(pem->size())};
        added = gnutls_certificate_set_x509_trust_mem(context->credentials_, &datum, GNUTLS_X509_FMT_PEM);
      }
      if (added <= 0)
        logging::logger(kLogTarget).warn("cannot load extra CA certificates from NODE_EXTRA_CA_CERTS={}", extra);
    }
  }
  return context;
}

ClientTlsContext::~ClientTlsContext() {
  if (priorities_) gnutls_priority_deinit(priorities_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

std::variant<std::shared_ptr<ServerTlsContext>, std::string> ServerTlsContext::create(
    const ServerCredentials& credentials) {
  std::shared_ptr<ServerTlsContext> context(new ServerTlsContext());
  int rv = gnutls_certificate_allocate_credentials(&context->credentials_);
  if (rv < 0) return std::string(gnutls_strerror(rv));
  rv = gnutls_priority_init(&context->priorities_, kPriority, nullptr);
  if (rv < 0) return std::string("TLS priorities: ") + gnutls_strerror(rv);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(credentials.certificateChainPem.data())),
                      static_cast<unsigned>(credentials.certificateChainPem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(credentials.privateKeyPem.data())),
                     static_cast<unsigned>(credentials.privateKeyPem.size())};
  rv = gnutls_certificate_set_x509_key_mem2(context->credentials_, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rv < 0) return std::string("cannot load server certificate and key: ") + gnutls_strerror(rv);
  return context;
}

ServerTlsContext::~ServerTlsContext() {
  if (priorities_) gnutls_priority_deinit(priorities_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

namespace {

std::optional<std::string> configureCommon(gnutls_session_t session, gnutls_priority_t priorities,
                                           gnutls_certificate_credentials_t credentials, const std::string& alpn,
                                           unsigned alpnFlags) {
  int rv = gnutls_priority_set(session, priorities);
  if (rv < 0) return std::string("TLS priorities: ") + gnutls_strerror(rv);
  rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  if (rv < 0) return std::string("TLS credentials: ") + gnutls_strerror(rv);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  rv = gnutls_alpn_set_protocols(session, &proto, 1, alpnFlags);
  if (rv < 0) return std::string("TLS ALPN: ") + gnutls_strerror(rv);
  return std::nullopt;
}

}  // namespace

std::variant<Session, std::string> makeClientSession(const ClientTlsContext& context,
                                                     const ClientTlsOptions& options) {
  gnutls_session_t raw = nullptr;
  int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return std::string("TLS session: ") + gnutls_strerror(rv);
  Session session(raw);
  if (auto error =
          configureCommon(raw, context.priorities(), context.credentials(), options.alpn, GNUTLS_ALPN_MANDATORY))
    return *error;
  const std::string host = bareHost(options.serverName);
  if (!host.empty() && !isIpLiteral(host)) {
    rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, host.data(), host.size());
    if (rv < 0) return std::string("TLS server name: ") + gnutls_strerror(rv);
  }
  return session;
}

std::variant<Session, std::string> makeServerSession(const ServerTlsContext& context, const std::string& alpn) {
  gnutls_session_t raw = nullptr;
  int rv = gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return std::string("TLS session: ") + gnutls_strerror(rv);
  Session session(raw);
  if (auto error = configureCommon(raw, context.priorities(), context.credentials(), alpn,
                                   GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE))
    return *error;
  gnutls_certificate_server_set_request(raw, GNUTLS_CERT_IGNORE);
  return session;
}

// False when nothing was negotiated. The selected name carries a length and no terminator, so it
// is compared as a view of exactly that many bytes.
bool alpnSelected(gnutls_session_t session, const std::string& alpn) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) return false;
  return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn;
}

// Call it once the server's certificate message has been processed; before that there is no peer
// chain and the result is a rejection. An empty result means the certificate is accepted.
std::optional<CertificateFailure> checkServerCertificate(gnutls_session_t session,
                                                         const ClientTlsOptions& options) {
  if (gnutls_certificate_type_get(session) != GNUTLS_CRT_X509)
    return reject(kAlertBadCertificate, "not an X.509 certificate");
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (!chain || count == 0) return reject(kAlertBadCertificate, "no certificate");
  // The first entry is the server's own certificate. In pinned mode the rest of the chain is
  // ignored.
  if (options.verification == CertificateVerification::HashPinned) return checkPinned(chain[0], options.pinnedDigests);
  return checkRoots(session, chain[0], options.serverName);
}

}  // namespace tolvane::transport::tls
