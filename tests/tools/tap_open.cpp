// Attaches to (or creates) a TAP device, then runs a command that inherits
// its descriptor, named in the environment as TAP_FD. Node.js cannot make
// the ioctl itself; the device stays attached as long as the command runs,
// which is also as long as its carrier is up.
//
//   tolvane-tap-open NAME -- COMMAND [ARG...]
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: tolvane-tap-open NAME -- COMMAND [ARG...]\n");
    return 2;
  }
  const std::string name = argv[1];
  if (name.empty() || name.size() >= IFNAMSIZ) {
    std::fprintf(stderr, "tolvane-tap-open: a device name has 1 to %d characters\n", IFNAMSIZ - 1);
    return 2;
  }
  const int fd = ::open("/dev/net/tun", O_RDWR);  // no O_CLOEXEC: the command inherits it
  if (fd < 0) {
    std::fprintf(stderr, "tolvane-tap-open: cannot open /dev/net/tun: %s\n", std::strerror(errno));
    return 1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    std::fprintf(stderr, "tolvane-tap-open: cannot attach to TAP device %s: %s\n", name.c_str(), std::strerror(errno));
    return 1;
  }
  ::setenv("TAP_FD", std::to_string(fd).c_str(), 1);
  ::execvp(argv[3], argv + 3);
  std::fprintf(stderr, "tolvane-tap-open: cannot run %s: %s\n", argv[3], std::strerror(errno));
  return 1;
}
