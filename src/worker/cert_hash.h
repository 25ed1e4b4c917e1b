#pragma once
// The relay certificate's pinned SHA-256 digest, from its hexadecimal text.
#include <optional>
#include <string>

#include "transport/webtransport.h"

namespace tolvane::worker {

// Absent: verify against trusted roots. Present: pin this digest.
using ServerCertHash = std::optional<transport::Sha256Digest>;

// Decodes the optional hash text (colons ignored), logging what it finds.
// Returns nullopt when the text is unusable and the worker must end; the
// failure has been logged then.
std::optional<ServerCertHash> decodeCertHash(const std::optional<std::string>& text);

}  // namespace tolvane::worker
