#include "relay/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolvane::relay {

std::optional<std::string> writeFileReplacing(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  auto systemError = [](const std::string& what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); };
  const std::string temporary = path.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return systemError("cannot create " + temporary, errno);
  // The umask may have taken bits away; the mode asked for is the one meant.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temporary.c_str());
    return systemError("cannot write " + temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    return systemError("cannot replace " + path.string(), renameError);
  }
  return std::nullopt;
}

}  // namespace tolvane::relay
