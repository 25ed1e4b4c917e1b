#pragma once
// Failures of the host interface and how they reach JavaScript.
//
// Native code throws HostFailure (a C++ exception, only ever on a failure
// path); every callback runs its body through guardCallback, which turns it
// into a thrown JavaScript Error whose `code` is the Node-API status name.
#include <node_api.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <utility>

namespace tolvane::napi {

struct HostFailure {
  napi_status status;
  std::string message;
};

// Throws `failure` into JavaScript. A JavaScript exception that is already
// pending wins and propagates unchanged.
void throwIntoJavaScript(napi_env env, const HostFailure& failure);

// Throws HostFailure{status, message} unless the host call succeeded.
inline void check(napi_status status, const char* message) {
  if (status != napi_ok) throw HostFailure{status, message};
}

// Runs a callback body; a failure becomes a JavaScript exception and the
// callback returns no value.
template <typename Body>
napi_value guardCallback(napi_env env, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const HostFailure& failure) {
    throwIntoJavaScript(env, failure);
  } catch (const std::bad_alloc&) {
    // Out of memory: there is no sound way to go on.
    std::fputs("tolvane-link: out of memory\n", stderr);
    std::abort();
  } catch (const std::exception& error) {
    throwIntoJavaScript(env, HostFailure{napi_generic_failure, error.what()});
  }
  return nullptr;
}

}  // namespace tolvane::napi
