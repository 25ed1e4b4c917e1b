#pragma once
// The clients the relay served and the connection IDs it gave them, kept in
// the state directory so that a restarted relay can tell each of them at
// once that its session is gone:
//
//   DIR/peers   one "IP PORT CID-HEX..." a line, mode 0600
//
// Bounded when read (kMaxFormerPeers lines, a few IDs each); lines that do
// not parse are skipped.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/webtransport.h"

namespace tolvane::relay {

constexpr std::size_t kMaxFormerPeers = 4096;
constexpr std::size_t kMaxIdsPerFormerPeer = 8;
constexpr std::size_t kMaxIdLength = 20;
constexpr const char* kPeerFileName = "peers";

std::string formatPeers(const std::vector<transport::FormerPeer>& peers);
// `skipped` counts the lines that did not parse or were beyond the bound.
std::vector<transport::FormerPeer> parsePeers(std::string_view text, std::size_t& skipped);

// Nothing when the file is not there; an error text when it cannot be read.
std::optional<std::string> readPeerFile(const std::filesystem::path& path, std::vector<transport::FormerPeer>& out,
                                        std::size_t& skipped);
std::optional<std::string> writePeerFile(const std::filesystem::path& path, const std::string& text);

}  // namespace tolvane::relay
