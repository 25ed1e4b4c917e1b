/*
 * Turns a native failure into a thrown JavaScript exception. One that is already pending is kept;
 * otherwise an Error is built from the status name and the message, with a simpler host call as
 * the fallback.
 */
#include "napi_bindings/host_failure.h"

#include "napi_bindings/status_names.h"

namespace tolvane::napi {

void throwIntoJavaScript(napi_env env, const HostFailure& failure) {
  // This status means an earlier call already left an exception pending, and that one carries the
  // real cause.
  if (failure.status == napi_pending_exception) return;

  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }

  std::string_view name = statusName(failure.status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, failure.message.data(), failure.message.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &error) != napi_ok) {
    // The host cannot even build an Error: fall back to its own helper.
    napi_throw_error(env, std::string(name).c_str(), failure.message.c_str());
    return;
  }
  napi_throw(env, error);
}

}  // namespace tolvane::napi
