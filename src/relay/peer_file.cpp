#include "relay/peer_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "relay/replacing_file.h"
#include "relay/text_file.h"

namespace tolvane::relay {

namespace {

// An IPv6 address, a port and the IDs in hex, with spaces.
constexpr std::size_t kLineBound = 48 + 6 + kMaxIdsPerFormerPeer * (2 * kMaxIdLength + 1) + 1;

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > kMaxIdLength) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
    if (error != std::errc{} || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  return bytes;
}

std::optional<transport::FormerPeer> parseLine(std::string_view line) {
  const auto fields = words(line);
  if (fields.size() < 3 || fields.size() > 2 + kMaxIdsPerFormerPeer) return std::nullopt;
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(fields[0]), ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  auto [end, error] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), port);
  if (error != std::errc{} || end != fields[1].data() + fields[1].size() || port == 0 || port > 65535)
    return std::nullopt;
  transport::FormerPeer peer{{address, static_cast<unsigned short>(port)}, {}};
  for (std::size_t i = 2; i < fields.size(); ++i) {
    auto id = parseHex(fields[i]);
    if (!id) return std::nullopt;
    peer.connectionIds.push_back(std::move(*id));
  }
  return peer;
}

}  // namespace

std::string formatPeers(const std::vector<transport::FormerPeer>& peers) {
  std::string text;
  std::size_t lines = 0;
  for (const auto& peer : peers) {
    if (peer.connectionIds.empty() || lines == kMaxFormerPeers) continue;
    ++lines;
    text += fmt::format("{} {}", peer.peer.address().to_string(), peer.peer.port());
    std::size_t ids = 0;
    for (const auto& id : peer.connectionIds) {
      if (ids == kMaxIdsPerFormerPeer) break;
      if (id.empty() || id.size() > kMaxIdLength) continue;
      ++ids;
      text += ' ';
      for (auto byte : id) text += fmt::format("{:02x}", byte);
    }
    text += '\n';
  }
  return text;
}

std::vector<transport::FormerPeer> parsePeers(std::string_view text, std::size_t& skipped) {
  std::vector<transport::FormerPeer> out;
  skipped = 0;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty()) continue;
    auto peer = out.size() < kMaxFormerPeers ? parseLine(line) : std::nullopt;
    if (!peer) {
      ++skipped;
      continue;
    }
    out.push_back(std::move(*peer));
  }
  return out;
}

std::optional<std::string> readPeerFile(const std::filesystem::path& path, std::vector<transport::FormerPeer>& out,
                                        std::size_t& skipped) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return std::nullopt;
  std::string error;
  auto text = readTextFile(path.string(), kMaxFormerPeers * kLineBound, error);
  if (!text) return error;
  out = parsePeers(*text, skipped);
  return std::nullopt;
}

std::optional<std::string> writePeerFile(const std::filesystem::path& path, const std::string& text) {
  // Who talks to this relay is nobody else's business.
  return writeFileReplacing(path, text, 0600);
}

}  // namespace tolvane::relay
