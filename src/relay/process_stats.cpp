#include "relay/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane::relay {

namespace {

std::optional<std::string> readSmallFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<double> bootTime() {
  const auto stat = readSmallFile("/proc/stat");
  if (!stat) return std::nullopt;
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  const char* begin = stat->data() + at + 7;
  const auto [end, ec] = std::from_chars(begin, stat->data() + stat->size(), value);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return double(value);
}

}  // namespace

std::optional<ProcessStats> parseProcStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                          double bootTimeSeconds) {
  // The command name is in parentheses and may hold anything, spaces and
  // ')' included: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0 || pageSize <= 0) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    const auto end = rest.find_first_of(" \n");
    if (!rest.empty()) fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {  // as numbered in proc(5)
    if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
    const auto text = fields[number - 3];
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  ProcessStats stats;
  stats.cpuSeconds = double(*utime + *stime) / double(ticksPerSecond);
  stats.startTimeSeconds = bootTimeSeconds + double(*start) / double(ticksPerSecond);
  stats.virtualBytes = *vsize;
  stats.residentBytes = *rss * static_cast<std::uint64_t>(pageSize);
  return stats;
}

std::optional<ProcessStats> readProcessStats() {
  const auto stat = readSmallFile("/proc/self/stat");
  const auto boot = bootTime();
  if (!stat || !boot) return std::nullopt;
  auto stats = parseProcStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), *boot);
  if (!stats) return std::nullopt;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++stats->openFds;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) stats->maxFds = limit.rlim_cur;
  return stats;
}

}  // namespace tolvane::relay
