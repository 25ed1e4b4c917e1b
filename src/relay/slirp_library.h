#pragma once
// libslirp, loaded when the NAT port is asked for: a relay without --nat
// needs nothing beyond the C library, and runs where libslirp0 is not
// installed. The entry points are those the build's libslirp.h declares.
#include <slirp/libslirp.h>

#include <string>
#include <variant>

namespace tolvane::relay {

struct SlirpLibrary {
  decltype(&::slirp_new) newInstance = nullptr;
  decltype(&::slirp_cleanup) cleanup = nullptr;
  decltype(&::slirp_input) input = nullptr;
  decltype(&::slirp_pollfds_fill) pollfdsFill = nullptr;
  decltype(&::slirp_pollfds_poll) pollfdsPoll = nullptr;
  decltype(&::slirp_handle_timer) handleTimer = nullptr;
  decltype(&::slirp_add_hostfwd) addHostForward = nullptr;
  decltype(&::slirp_version_string) versionString = nullptr;
};

// Loaded once per process and kept; an error text naming the package when
// the library or one of its functions is missing.
std::variant<const SlirpLibrary*, std::string> loadSlirp();

}  // namespace tolvane::relay
