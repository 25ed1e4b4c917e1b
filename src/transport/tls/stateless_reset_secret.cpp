/*
 * Derives a fixed 32-byte secret from a PEM private key: parse, re-encode as DER, then HKDF
 * extract and expand. There is no random input, so equal keys give equal secrets. Each failing
 * step returns nullopt, and scope guards wipe the intermediate key material on every way out.
 */
#include "transport/tls/stateless_reset_secret.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <string_view>

#include "common/scope_exit.h"

namespace tolvane::transport::tls {
namespace {

// Binds the secret to this one use: no other key derived from the same
// private key can equal it.
constexpr std::string_view kSalt = "tolvane-link QUIC server";
// Changing this label or the salt changes the derived secret, and reset tokens made from the
// earlier one no longer match.
constexpr std::string_view kLabel = "stateless reset secret v1";

gnutls_datum_t datum(std::string_view text) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned>(text.size())};
}

}  // namespace

std::optional<StatelessResetSecret> deriveStatelessResetSecret(const std::string& privateKeyPem) {
  gnutls_x509_privkey_t key = nullptr;
  if (gnutls_x509_privkey_init(&key) < 0) return std::nullopt;
  const ScopeExit freeKey([&] { gnutls_x509_privkey_deinit(key); });
  const gnutls_datum_t pem = datum(privateKeyPem);
  if (gnutls_x509_privkey_import2(key, &pem, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN) < 0)
    return std::nullopt;

  gnutls_datum_t der{};
  if (gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &der) < 0)
    return std::nullopt;
  // gnutls_memset is used because a plain memset before a free may be optimized away. The guard is
  // set up after the export succeeds, when the buffer exists.
  const ScopeExit wipeDer([&] {
    gnutls_memset(der.data, 0, der.size);
    gnutls_free(der.data);
  });

  std::array<std::uint8_t, 32> prk{};  // SHA-256 output
  const ScopeExit wipePrk([&] { gnutls_memset(prk.data(), 0, prk.size()); });
  const gnutls_datum_t salt = datum(kSalt);
  // Extract condenses the variable-length DER into 32 uniform bytes; expand then ties them to the
  // label.
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &der, &salt, prk.data()) < 0) return std::nullopt;

  StatelessResetSecret secret{};
  const gnutls_datum_t prkDatum{prk.data(), static_cast<unsigned>(prk.size())};
  const gnutls_datum_t info = datum(kLabel);
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prkDatum, &info, secret.data(), secret.size()) < 0) return std::nullopt;
  return secret;
}

}  // namespace tolvane::transport::tls
