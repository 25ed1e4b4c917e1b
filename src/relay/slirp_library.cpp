#include "relay/slirp_library.h"

#include <dlfcn.h>

#include <mutex>

namespace tolvane::relay {
namespace {

constexpr const char* kLibraryName = "libslirp.so.0";

template <typename Function>
bool bind(void* handle, const char* name, Function& into) {
  into = reinterpret_cast<Function>(::dlsym(handle, name));
  return into != nullptr;
}

std::variant<const SlirpLibrary*, std::string> open() {
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::string("--nat needs libslirp (") + kLibraryName + ", Debian/Ubuntu package libslirp0, Fedora libslirp): " +
           (why ? why : "not found");
  }
  static SlirpLibrary library;
  const bool complete = bind(handle, "slirp_new", library.newInstance) && bind(handle, "slirp_cleanup", library.cleanup) &&
                        bind(handle, "slirp_input", library.input) &&
                        bind(handle, "slirp_pollfds_fill", library.pollfdsFill) &&
                        bind(handle, "slirp_pollfds_poll", library.pollfdsPoll) &&
                        bind(handle, "slirp_handle_timer", library.handleTimer) &&
                        bind(handle, "slirp_add_hostfwd", library.addHostForward) &&
                        bind(handle, "slirp_version_string", library.versionString);
  if (!complete) {
    // Kept loaded: the process may have taken another part of it already.
    return std::string("--nat needs libslirp 4.1 or later (package libslirp0): ") + kLibraryName +
           " lacks some of its functions";
  }
  return &library;
}

}  // namespace

std::variant<const SlirpLibrary*, std::string> loadSlirp() {
  static std::once_flag once;
  static std::variant<const SlirpLibrary*, std::string> loaded;
  std::call_once(once, [] { loaded = open(); });
  return loaded;
}

}  // namespace tolvane::relay
