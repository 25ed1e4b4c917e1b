#include "relay/credentials.h"

#include "relay/text_file.h"
#include "transport/tls/certificate.h"

namespace tolvane::relay {

namespace {
constexpr std::size_t kMaxPemSize = 1 << 20;
}

std::variant<Credentials, std::string> readCredentialFiles(const std::string& certFile, const std::string& keyFile) {
  std::string error;
  auto chain = readTextFile(certFile, kMaxPemSize, error);
  if (!chain) return error;
  auto key = readTextFile(keyFile, kMaxPemSize, error);
  if (!key) return error;
  auto digest = transport::tls::certificateDigest(*chain);
  if (!digest) return certFile + " holds no PEM certificate";
  if (auto mismatch = transport::tls::checkKeyPair(*chain, *key)) {
    return "cannot use " + certFile + " with " + keyFile + ": " + *mismatch;
  }
  return Credentials{{std::move(*chain), std::move(*key)}, *digest};
}

std::variant<TokenSet, std::string> readTokenFile(const std::string& path) {
  std::string error;
  auto text = readTextFile(path, TokenSet::kMaxFileSize, error);
  if (!text) return error;
  auto parsed = TokenSet::parse(*text);
  if (auto* why = std::get_if<std::string>(&parsed)) return "token file " + path + ": " + *why;
  return std::get<TokenSet>(std::move(parsed));
}

}  // namespace tolvane::relay
