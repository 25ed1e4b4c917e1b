#pragma once
// What the relay's process uses, from /proc/self, for the standard
// `process_*` metrics that dashboards and alerts already know.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::relay {

struct ProcessStats {
  double cpuSeconds = 0;            // user and system time
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  double startTimeSeconds = 0;      // since the Unix epoch
  std::uint64_t openFds = 0;
  std::optional<std::uint64_t> maxFds;  // none: unlimited
};

// The process's own figures; nullopt where /proc cannot be read.
std::optional<ProcessStats> readProcessStats();

// The figures in a /proc/<pid>/stat line, given the kernel's clock ticks a
// second, the page size and the boot time (Unix seconds); nullopt when the
// line is not one. Exposed for tests.
std::optional<ProcessStats> parseProcStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                          double bootTimeSeconds);

}  // namespace tolvane::relay
