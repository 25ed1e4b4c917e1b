#pragma once
// The secret a QUIC server derives its stateless reset tokens from. Taken
// from the server's private key, so a restarted server with the same key
// issues the same tokens and can reset the connections its previous run
// left behind.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::transport::tls {

using StatelessResetSecret = std::array<std::uint8_t, 32>;

// HKDF-SHA-256 over the key's PKCS#8 encoding, so the same key gives the
// same secret whatever PEM form it was stored in. Nullopt when the PEM text
// holds no private key GnuTLS can read.
std::optional<StatelessResetSecret> deriveStatelessResetSecret(const std::string& privateKeyPem);

}  // namespace tolvane::transport::tls
