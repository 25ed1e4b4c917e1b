/*
 * Loads a whole regular file into memory under a size bound. Type and size are checked on the open
 * descriptor rather than the path, so the checks and the read concern the same file even if the
 * path is replaced meanwhile.
 */
#include "relay/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/scope_exit.h"

namespace tolvane::relay {

std::optional<std::string> readTextFile(const std::string& path, std::size_t maxSize, std::string& error) {
  auto failure = [&](std::string_view why) -> std::optional<std::string> {
    error = fmt::format("cannot read {}: {}", path, why);
    return std::nullopt;
  };
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before the
  // regular-file check could refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(std::strerror(errno));
  ScopeExit closeFile([fd] { ::close(fd); });
  struct stat status{};
  if (::fstat(fd, &status) != 0) return failure(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return failure("not a regular file");
  if (static_cast<std::uint64_t>(status.st_size) > maxSize) return failure(fmt::format("larger than {} bytes", maxSize));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The size from fstat is not enough: a file can grow while being read, and some, such as those
    // in procfs, report size 0.
    if (text.size() > maxSize) return failure(fmt::format("larger than {} bytes", maxSize));
  }
  return text;
}

}  // namespace tolvane::relay
