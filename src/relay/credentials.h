#pragma once
// The files the relay serves with, read whole and checked before use: a
// file that does not load is an error text, and what was in force stays.
#include <string>
#include <variant>

#include "relay/token_set.h"
#include "transport/webtransport.h"

namespace tolvane::relay {

struct Credentials {
  transport::ServerCredentials pem;
  transport::Sha256Digest digest{};
};

// A PEM certificate chain and its private key; an error when either cannot
// be read, holds no certificate or the key does not belong to it.
std::variant<Credentials, std::string> readCredentialFiles(const std::string& certFile, const std::string& keyFile);

// A token file (see TokenSet::parse), or why it cannot be used.
std::variant<TokenSet, std::string> readTokenFile(const std::string& path);

}  // namespace tolvane::relay
