/*
 * Builds X.509 certificates with fresh private keys and examines existing PEM text, all through
 * GnuTLS. Generation fills in a certificate field by field, signs it last, then exports it and
 * hashes the signed DER; GnuTLS errors on that path become exceptions through check(). The
 * functions that read existing PEM report unparseable input in their return value instead. Small
 * owner structs free the GnuTLS handles and buffers on both normal and exceptional exits. The
 * functions share no state, so calls need no particular order.
 */
#include "transport/tls/certificate.h"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <stdexcept>

namespace tolvane::transport::tls {
namespace {

// GnuTLS signals errors with negative codes, and some calls return positive values on success, so
// the test is for below zero rather than for nonzero.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string("certificate generation: ") + what + ": " + gnutls_strerror(rv));
}

// Owns the private key handle, so a throw from a later check() still releases it. Copying is
// deleted because two owners would free one handle twice.
struct Key {
  gnutls_x509_privkey_t key = nullptr;
  Key() { check(gnutls_x509_privkey_init(&key), "key init"); }
  ~Key() { gnutls_x509_privkey_deinit(key); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  Crt() { check(gnutls_x509_crt_init(&crt), "certificate init"); }
  ~Crt() { gnutls_x509_crt_deinit(crt); }
  Crt(const Crt&) = delete;
  Crt& operator=(const Crt&) = delete;
};

// Owns a buffer that GnuTLS allocates for an export, which has to go back through gnutls_free. It
// starts out null, so destruction is harmless when the export failed before filling it.
struct Datum {
  gnutls_datum_t d{};
  ~Datum() { gnutls_free(d.data); }
  std::string text() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

// Borrows the string's bytes without copying; the string must outlive the datum and stay
// unmodified. The const_cast is there because gnutls_datum_t has no const form, and the calls here
// use the datum as input.
gnutls_datum_t view(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

// Hashes the DER form, so line breaks or surrounding text in a PEM file do not change the digest.
// checkPinned() in the TLS session code hashes the DER received from the peer, which makes the two
// comparable.
Sha256Digest digestOf(gnutls_x509_crt_t crt) {
  Datum der;
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der.d), "export DER");
  Sha256Digest digest{};
  check(gnutls_hash_fast(GNUTLS_DIG_SHA256, der.d.data, der.d.size, digest.data()), "hash");
  return digest;
}

// The id is computed from the certificate's public key, so this must follow
// gnutls_x509_crt_set_key. `size` goes in as the capacity, 64, and comes back as the length used,
// 20 for SHA-1.
void addSubjectKeyId(gnutls_x509_crt_t crt) {
  unsigned char id[64];
  size_t size = sizeof id;
  check(gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA1, id, &size), "key id");
  check(gnutls_x509_crt_set_subject_key_id(crt, id, size), "subject key id");
}

}  // namespace

// Throws std::runtime_error when GnuTLS fails or an address does not parse. Every field must be
// set before signing, since the signature covers them, and the digest must be taken after signing,
// since it covers the signature.
GeneratedCertificate generateCertificate(const CertificateRequest& request) {
  Key key;
  if (request.key == KeyType::EcdsaP256) {
    check(gnutls_x509_privkey_generate(key.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate ECDSA key");
  } else if (request.key == KeyType::EcdsaP384) {
    check(gnutls_x509_privkey_generate(key.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1), 0),
          "generate ECDSA P-384 key");
  } else {
    check(gnutls_x509_privkey_generate(key.key, GNUTLS_PK_RSA, 2048, 0), "generate RSA key");
  }

  Crt crt;
  check(gnutls_x509_crt_set_version(crt.crt, 3), "version");
  check(gnutls_x509_crt_set_key(crt.crt, key.key), "key");
  unsigned char serial[16];
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial");
  // DER integers are signed and minimal, so both masks keep the serial at exactly 16 bytes. For
  // example, a first byte of 0x80 becomes 0x00 and then 0x01, and 0xfe becomes 0x7e and then 0x7f.
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and no leading zero byte
  check(gnutls_x509_crt_set_serial(crt.crt, serial, sizeof serial), "serial");

  const auto notBefore = request.notBefore.value_or(std::chrono::system_clock::now() - std::chrono::minutes(1));
  // The default validity gives 1209600 - 60 = 1209540 seconds, which stays below the 14-day limit
  // that checkPinned() applies.
  const auto notAfter = notBefore + request.validity;
  check(gnutls_x509_crt_set_activation_time(crt.crt, std::chrono::system_clock::to_time_t(notBefore)), "not before");
  check(gnutls_x509_crt_set_expiration_time(crt.crt, std::chrono::system_clock::to_time_t(notAfter)), "not after");
  check(gnutls_x509_crt_set_dn_by_oid(crt.crt, GNUTLS_OID_X520_COMMON_NAME, 0, request.commonName.data(),
                                      request.commonName.size()),
        "common name");

  // Append mode matters here and for the addresses below: each name joins the extension instead of
  // replacing the ones before it.
  for (const auto& name : request.dnsNames) {
    check(gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_DNSNAME, name.data(), name.size(),
                                               GNUTLS_FSAN_APPEND),
          "DNS name");
  }
  for (const auto& address : request.ipAddresses) {
    unsigned char raw[16];
    unsigned size = 0;
    if (inet_pton(AF_INET, address.c_str(), raw) == 1) {
      size = 4;
    } else if (inet_pton(AF_INET6, address.c_str(), raw) == 1) {
      size = 16;
    } else {
      throw std::runtime_error("certificate generation: not an IP address: " + address);
    }
    check(gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_IPADDRESS, raw, size, GNUTLS_FSAN_APPEND),
          "IP address");
  }

  // The -1 leaves out the path length constraint, so a CA certificate sets no limit on the depth
  // of the chain below it.
  check(gnutls_x509_crt_set_basic_constraints(crt.crt, request.isCa ? 1 : 0, -1), "basic constraints");
  if (request.isCa) {
    check(gnutls_x509_crt_set_key_usage(crt.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN |
                                                     GNUTLS_KEY_DIGITAL_SIGNATURE),
          "key usage");
  } else {
    unsigned usage = GNUTLS_KEY_DIGITAL_SIGNATURE;
    // RSA key exchange encrypts to the certificate's key, which needs this bit; ECDSA keys can
    // only sign.
    if (request.key == KeyType::Rsa2048) usage |= GNUTLS_KEY_KEY_ENCIPHERMENT;
    check(gnutls_x509_crt_set_key_usage(crt.crt, usage), "key usage");
    // checkRoots() asks for this purpose when it verifies a server's chain.
    check(gnutls_x509_crt_set_key_purpose_oid(crt.crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "key purpose");
  }
  addSubjectKeyId(crt.crt);

  // The issuer is read during this call only. Its PEM strings must hold both the certificate and
  // the matching private key.
  if (request.issuer) {
    Crt issuer;
    Key issuerKey;
    gnutls_datum_t issuerPem = view(request.issuer->certificatePem);
    gnutls_datum_t issuerKeyPem = view(request.issuer->privateKeyPem);
    check(gnutls_x509_crt_import(issuer.crt, &issuerPem, GNUTLS_X509_FMT_PEM), "issuer certificate");
    check(gnutls_x509_privkey_import(issuerKey.key, &issuerKeyPem, GNUTLS_X509_FMT_PEM), "issuer key");
    unsigned char id[64];
    size_t size = sizeof id;
    // Links the certificate to the issuer's key. An issuer without a subject key id is accepted
    // and the link left out; issuers generated here have one.
    if (gnutls_x509_crt_get_subject_key_id(issuer.crt, id, &size, nullptr) >= 0)
      check(gnutls_x509_crt_set_authority_key_id(crt.crt, id, size), "authority key id");
    check(gnutls_x509_crt_sign2(crt.crt, issuer.crt, issuerKey.key, GNUTLS_DIG_SHA256, 0), "sign");
  } else {
    // The certificate acts as its own issuer, so issuer and subject names are the same.
    check(gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_SHA256, 0), "self-sign");
  }

  GeneratedCertificate result;
  Datum certPem;
  check(gnutls_x509_crt_export2(crt.crt, GNUTLS_X509_FMT_PEM, &certPem.d), "export certificate");
  result.certificatePem = certPem.text();
  Datum keyPem;
  // The key is exported without a password, so the resulting text is plain secret material for the
  // caller to protect.
  check(gnutls_x509_privkey_export2_pkcs8(key.key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &keyPem.d),
        "export key");
  result.privateKeyPem = keyPem.text();
  result.sha256 = digestOf(crt.crt);
  return result;
}

// Uses a bare handle rather than Crt, whose constructor throws, so that a failed init also ends in
// nullopt. The catch keeps the handle from leaking when digestOf() throws.
std::optional<Sha256Digest> certificateDigest(const std::string& pem) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
  gnutls_datum_t datum = view(pem);
  std::optional<Sha256Digest> result;
  if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM) >= 0) {
    try {
      result = digestOf(crt);
    } catch (const std::runtime_error&) {
    }
  }
  gnutls_x509_crt_deinit(crt);
  return result;
}

std::optional<CertificateInfo> inspectCertificate(const std::string& pem) {
  Crt crt;
  gnutls_datum_t datum = view(pem);
  if (gnutls_x509_crt_import(crt.crt, &datum, GNUTLS_X509_FMT_PEM) < 0) return std::nullopt;
  const time_t notBefore = gnutls_x509_crt_get_activation_time(crt.crt);
  const time_t notAfter = gnutls_x509_crt_get_expiration_time(crt.crt);
  // GnuTLS returns -1 for a time it cannot read; converted unchecked, it would pass for one second
  // before the epoch.
  if (notBefore == static_cast<time_t>(-1) || notAfter == static_cast<time_t>(-1)) return std::nullopt;
  CertificateInfo info;
  try {
    info.sha256 = digestOf(crt.crt);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  info.notBefore = std::chrono::system_clock::from_time_t(notBefore);
  info.notAfter = std::chrono::system_clock::from_time_t(notAfter);
  return info;
}

// An empty result means success and a text is the reason for failure. Loading the pair into
// temporary credentials makes GnuTLS compare key and certificate, through the same call
// ServerTlsContext::create() makes.
std::optional<std::string> checkKeyPair(const std::string& chainPem, const std::string& keyPem) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) return std::string("out of memory");
  gnutls_datum_t chain = view(chainPem);
  gnutls_datum_t key = view(keyPem);
  const int rv = gnutls_certificate_set_x509_key_mem2(credentials, &chain, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_certificate_free_credentials(credentials);
  if (rv < 0) return std::string(gnutls_strerror(rv));
  return std::nullopt;
}

// Writes the high half of each byte first, so 0x3a becomes "3a" and a 32-byte digest gives 64
// lowercase characters.
std::string toHex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (auto byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace tolvane::transport::tls
