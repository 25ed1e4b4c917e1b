#pragma once
// X.509 helpers on GnuTLS: certificate generation for the relay and tests,
// and the W3C serverCertificateHashes rules.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "transport/webtransport.h"

namespace tolvane::transport::tls {

enum class KeyType { EcdsaP256, EcdsaP384, Rsa2048 };  // P-384 and RSA: for refusal tests

struct CertificateRequest {
  KeyType key = KeyType::EcdsaP256;
  std::optional<std::chrono::system_clock::time_point> notBefore;  // default: now - 1 minute
  std::chrono::seconds validity{std::chrono::hours(24 * 14) - std::chrono::minutes(1)};
  std::vector<std::string> dnsNames{"localhost"};
  std::vector<std::string> ipAddresses{"127.0.0.1", "::1"};
  std::string commonName = "tolvane relay";
  bool isCa = false;
  // Issuer; self-signed when absent.
  const struct GeneratedCertificate* issuer = nullptr;
};

struct GeneratedCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
  Sha256Digest sha256{};  // of the certificate's DER
};

GeneratedCertificate generateCertificate(const CertificateRequest& request);

// SHA-256 of the first certificate in a PEM text; nullopt when it does not parse.
std::optional<Sha256Digest> certificateDigest(const std::string& pem);

// The first certificate of a PEM text: its digest and validity period.
struct CertificateInfo {
  Sha256Digest sha256{};
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};
std::optional<CertificateInfo> inspectCertificate(const std::string& pem);

// Why the chain and key cannot serve together (unparseable, or the key is
// not the certificate's); nullopt when they can.
std::optional<std::string> checkKeyPair(const std::string& chainPem, const std::string& keyPem);

std::string toHex(const Sha256Digest& digest);

}  // namespace tolvane::transport::tls
