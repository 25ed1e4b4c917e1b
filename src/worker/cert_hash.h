#pragma once
// The relay certificate's pinned SHA-256 digest, from its hexadecimal text.
#include <optional>
#include <string>
#include <vector>

#include "transport/webtransport.h"

namespace tolvane::worker {

// Absent: verify against trusted roots. Present: pin this digest.
using ServerCertHash = std::optional<transport::Sha256Digest>;
// Empty: verify against trusted roots. Else a certificate matching any one
// is accepted, so a relay's current and next certificate may overlap.
using PinnedDigests = std::vector<transport::Sha256Digest>;

// Decodes the optional hash text (colons ignored), logging what it finds.
// Returns nullopt when the text is unusable and the worker must end; the
// failure has been logged then.
std::optional<ServerCertHash> decodeCertHash(const std::optional<std::string>& text);

// The first text and then the others, each decoded as above; nullopt (the
// failure logged) when any one is unusable.
std::optional<PinnedDigests> decodeCertHashes(const std::optional<std::string>& first,
                                              const std::vector<std::string>& others);

}  // namespace tolvane::worker
