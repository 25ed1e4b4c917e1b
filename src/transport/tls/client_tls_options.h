#pragma once
// How a client's TLS session names and checks the server it connects to.
#include <string>
#include <vector>

#include "transport/webtransport.h"

namespace tolvane::transport::tls {

struct ClientTlsOptions {
  std::string serverName;  // host of the URL: SNI and, for RootsVerified, the name check
  CertificateVerification verification = CertificateVerification::RootsVerified;
  std::vector<Sha256Digest> pinnedDigests;
  std::string alpn = "h3";
};

}  // namespace tolvane::transport::tls
