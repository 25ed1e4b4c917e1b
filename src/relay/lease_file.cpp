#include "relay/lease_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "relay/replacing_file.h"
#include "relay/text_file.h"

namespace tolvane::relay {

namespace {

// "52:54:00:12:34:56"; "MAC IPv4" plus a newline stays under this.
constexpr std::size_t kLineBound = 64;

std::optional<MacAddress> parseMac(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  MacAddress mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
    const char* begin = text.data() + i * 3;
    auto [end, error] = std::from_chars(begin, begin + 2, mac[i], 16);
    if (error != std::errc{} || end != begin + 2) return std::nullopt;
  }
  return mac;
}

}  // namespace

std::string formatLeases(const std::vector<AddressPool::Binding>& bindings) {
  std::string text = "# tolvane-relay address leases: MAC IPv4\n";
  for (const auto& binding : bindings) text += fmt::format("{} {}\n", formatMac(binding.mac), formatIpv4(binding.address));
  return text;
}

ReadLeases parseLeases(std::string_view text) {
  ReadLeases out;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.find(' ');
    std::optional<MacAddress> mac;
    std::optional<Ipv4Address> address;
    if (space != std::string_view::npos) {
      mac = parseMac(line.substr(0, space));
      address = parseIpv4(line.substr(space + 1));
    }
    if (!mac || !address || isGroupAddress(mac->data()) || out.bindings.size() >= kMaxLeases) {
      ++out.skipped;
      if (!out.firstSkipped) out.firstSkipped = lineNumber;
      continue;
    }
    out.bindings.push_back({*mac, *address});
  }
  return out;
}

std::optional<std::string> readLeaseFile(const std::filesystem::path& path, ReadLeases& out) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return std::nullopt;
  std::string error;
  auto text = readTextFile(path.string(), 128 + kMaxLeases * kLineBound, error);
  if (!text) return error;
  out = parseLeases(*text);
  return std::nullopt;
}

std::optional<std::string> writeLeaseFile(const std::filesystem::path& path,
                                          const std::vector<AddressPool::Binding>& bindings) {
  return writeFileReplacing(path, formatLeases(bindings), 0644);
}

}  // namespace tolvane::relay
