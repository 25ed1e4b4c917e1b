#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <string>

#include "transport/tls/certificate.h"
#include "transport/tls/stateless_reset_secret.h"

namespace tolvane::transport::tls {
namespace {

// The same key re-encoded in GnuTLS's other PEM form (SEC1 "EC PRIVATE
// KEY" or PKCS#1 "RSA PRIVATE KEY" instead of PKCS#8).
std::string inTraditionalForm(const std::string& pem) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_privkey_init(&key);
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                    static_cast<unsigned>(pem.size())};
  std::string text;
  gnutls_datum_t out{};
  if (gnutls_x509_privkey_import2(key, &in, GNUTLS_X509_FMT_PEM, nullptr, 0) >= 0 &&
      gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out) >= 0) {
    text.assign(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
  }
  gnutls_x509_privkey_deinit(key);
  return text;
}

class ResetSecretByKeyType : public ::testing::TestWithParam<KeyType> {};

TEST_P(ResetSecretByKeyType, FollowsTheKeyNotItsEncoding) {
  CertificateRequest request;
  request.key = GetParam();
  const auto first = generateCertificate(request);
  const auto second = generateCertificate(request);
  const auto secret = deriveStatelessResetSecret(first.privateKeyPem);
  ASSERT_TRUE(secret);
  EXPECT_NE(*secret, StatelessResetSecret{});
  // A restart reads the same key again: the same secret.
  EXPECT_EQ(deriveStatelessResetSecret(first.privateKeyPem), secret);
  const std::string traditional = inTraditionalForm(first.privateKeyPem);
  ASSERT_FALSE(traditional.empty());
  ASSERT_NE(traditional, first.privateKeyPem);
  EXPECT_EQ(deriveStatelessResetSecret(traditional), secret);
  // Another key: another secret.
  const auto other = deriveStatelessResetSecret(second.privateKeyPem);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *secret);
}

INSTANTIATE_TEST_SUITE_P(Keys, ResetSecretByKeyType, ::testing::Values(KeyType::EcdsaP256, KeyType::Rsa2048),
                         [](const auto& info) { return info.param == KeyType::EcdsaP256 ? "EcdsaP256" : "Rsa2048"; });

TEST(ResetSecretTest, TextsWithoutAKeyGiveNone) {
  const auto certificate = generateCertificate({});
  const std::string cases[] = {
      "",
      "not a key",
      certificate.certificatePem,
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
  };
  for (const auto& text : cases) EXPECT_FALSE(deriveStatelessResetSecret(text)) << text;
}

}  // namespace
}  // namespace tolvane::transport::tls
