#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "transport/tls/certificate.h"

namespace tolvane::transport::tls {
namespace {

using namespace std::chrono_literals;

// Parses a PEM certificate with GnuTLS, independently of the generator.
struct Parsed {
  explicit Parsed(const std::string& pem) {
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                         static_cast<unsigned>(pem.size())};
    ok = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM) >= 0;
  }
  ~Parsed() { gnutls_x509_crt_deinit(crt); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  std::vector<std::pair<int, std::string>> altNames() const {
    std::vector<std::pair<int, std::string>> names;
    for (unsigned i = 0;; ++i) {
      char buffer[256];
      size_t size = sizeof buffer;
      const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, buffer, &size, nullptr);
      if (type < 0) break;
      names.emplace_back(type, std::string(buffer, size));
    }
    return names;
  }

  gnutls_x509_crt_t crt = nullptr;
  bool ok = false;
};

TEST(CertificateTest, DefaultsAreAShortLivedP256ServerCertificate) {
  const auto before = std::chrono::system_clock::now();
  const auto generated = generateCertificate({});
  Parsed parsed(generated.certificatePem);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(parsed.crt, nullptr), GNUTLS_PK_ECDSA);
  const auto notBefore = gnutls_x509_crt_get_activation_time(parsed.crt);
  const auto notAfter = gnutls_x509_crt_get_expiration_time(parsed.crt);
  EXPECT_LE(notAfter - notBefore, 1209600);
  EXPECT_LE(notBefore, std::chrono::system_clock::to_time_t(before));
  unsigned ca = 1;
  EXPECT_EQ(gnutls_x509_crt_get_basic_constraints(parsed.crt, nullptr, &ca, nullptr), 0);  // the CA flag

  const auto names = parsed.altNames();
  const unsigned char v4[] = {127, 0, 0, 1};
  unsigned char v6[16] = {};
  v6[15] = 1;
  EXPECT_NE(std::find(names.begin(), names.end(), std::pair<int, std::string>{GNUTLS_SAN_DNSNAME, "localhost"}),
            names.end());
  EXPECT_NE(std::find(names.begin(), names.end(),
                      std::pair<int, std::string>{GNUTLS_SAN_IPADDRESS, std::string(v4, v4 + 4)}),
            names.end());
  EXPECT_NE(std::find(names.begin(), names.end(),
                      std::pair<int, std::string>{GNUTLS_SAN_IPADDRESS, std::string(v6, v6 + 16)}),
            names.end());
  EXPECT_NE(generated.privateKeyPem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST(CertificateTest, DigestIsTheSha256OfTheDer) {
  const auto generated = generateCertificate({});
  EXPECT_EQ(certificateDigest(generated.certificatePem), generated.sha256);
  Parsed parsed(generated.certificatePem);
  gnutls_datum_t der{};
  ASSERT_EQ(gnutls_x509_crt_export2(parsed.crt, GNUTLS_X509_FMT_DER, &der), 0);
  Sha256Digest expected{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, expected.data());
  gnutls_free(der.data);
  EXPECT_EQ(generated.sha256, expected);
  // Two certificates never share a digest (fresh key and serial).
  EXPECT_NE(generateCertificate({}).sha256, generated.sha256);
}

TEST(CertificateTest, DigestOfUnparsableTextIsAbsent) {
  EXPECT_FALSE(certificateDigest("").has_value());
  EXPECT_FALSE(certificateDigest("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").has_value());
}

TEST(CertificateTest, RequestedFieldsAreHonoured) {
  CertificateRequest request;
  request.key = KeyType::Rsa2048;
  request.notBefore = std::chrono::system_clock::from_time_t(1700000000);
  request.validity = std::chrono::hours(24 * 30);
  request.dnsNames = {"relay.example", "*.relay.example"};
  request.ipAddresses = {"192.0.2.7"};
  request.commonName = "relay";
  request.isCa = true;
  const auto generated = generateCertificate(request);
  Parsed parsed(generated.certificatePem);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(parsed.crt, nullptr), GNUTLS_PK_RSA);
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(parsed.crt), 1700000000);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(parsed.crt), 1700000000 + 30 * 86400);
  unsigned ca = 0;
  EXPECT_EQ(gnutls_x509_crt_get_basic_constraints(parsed.crt, nullptr, &ca, nullptr), 1);  // the CA flag
  EXPECT_NE(gnutls_x509_crt_check_hostname(parsed.crt, "relay.example"), 0u);
  const unsigned char ip[] = {192, 0, 2, 7};
  EXPECT_NE(gnutls_x509_crt_check_ip(parsed.crt, ip, 4, 0), 0u);
}

TEST(CertificateTest, IssuedCertificateVerifiesAgainstItsIssuer) {
  CertificateRequest caRequest;
  caRequest.isCa = true;
  const auto authority = generateCertificate(caRequest);
  CertificateRequest leafRequest;
  leafRequest.issuer = &authority;
  const auto leaf = generateCertificate(leafRequest);

  Parsed ca(authority.certificatePem);
  Parsed crt(leaf.certificatePem);
  ASSERT_TRUE(ca.ok && crt.ok);
  unsigned status = ~0u;
  gnutls_x509_crt_t trusted[] = {ca.crt};
  ASSERT_EQ(gnutls_x509_crt_verify(crt.crt, trusted, 1, 0, &status), 0);
  EXPECT_EQ(status, 0u);
  // And not against an unrelated authority.
  const auto stranger = generateCertificate(caRequest);
  Parsed other(stranger.certificatePem);
  gnutls_x509_crt_t wrong[] = {other.crt};
  ASSERT_EQ(gnutls_x509_crt_verify(crt.crt, wrong, 1, 0, &status), 0);
  EXPECT_NE(status, 0u);
}

TEST(CertificateTest, InvalidIpAddressIsAnError) {
  CertificateRequest request;
  request.ipAddresses = {"not-an-ip"};
  EXPECT_THROW(generateCertificate(request), std::runtime_error);
}

TEST(CertificateTest, HexIsLowercaseAndComplete) {
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 0x0a);
  const std::string hex = toHex(digest);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 8), "0a121a22");
  EXPECT_EQ(hex.substr(56), "eaf2fa02");  // 31 * 8 + 10 wraps to 0x02
  EXPECT_EQ(toHex(Sha256Digest{}), std::string(64, '0'));
}

}  // namespace
}  // namespace tolvane::transport::tls
