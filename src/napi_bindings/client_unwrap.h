#pragma once
// Recognising the objects this module made, and reaching their handle.
#include <node_api.h>

#include <memory>

#include "napi_bindings/client_handle.h"
#include "napi_bindings/host_failure.h"
#include "napi_bindings/js_arguments.h"

namespace tolvane::napi {

// Attaches `handle` to the new object `self`, taking ownership on success;
// the object's finalizer frees it.
napi_status attachClient(napi_env env, napi_value self, std::unique_ptr<ClientHandle>& handle);

// The handle attached to `self`; throws HostFailure when `self` is not an
// object this copy of the add-on constructed. A record that another module
// (or another loaded copy of this one) attached is recognised as foreign
// without being read.
ClientHandle& unwrapClient(napi_env env, napi_value self);

// Common path of every method: read the call, find the handle, run `body`.
template <std::size_t ArgCount, typename Body>
napi_value clientMethod(napi_env env, napi_callback_info info, Body&& body) noexcept {
  return guardCallback(env, [&]() -> napi_value {
    auto call = readCall<ArgCount>(env, info);
    ClientHandle& client = unwrapClient(env, call.self);
    return body(client, call.args);
  });
}

}  // namespace tolvane::napi
