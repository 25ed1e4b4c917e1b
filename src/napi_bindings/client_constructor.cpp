// new WebTransportClient(url, certHash?): builds the client's state, starts
// its link worker and attaches the handle to the new object. No network work.
#include <memory>

#include "napi_bindings/client_methods.h"
#include "napi_bindings/client_unwrap.h"
#include "napi_bindings/js_arguments.h"
#include "worker/run_worker.h"

namespace tolvane::napi {
namespace {

// Called as a plain function, `this` would be the global object (or
// undefined) and the client would be attached to it.
void requireNew(napi_env env, napi_callback_info info) {
  napi_value newTarget = nullptr;
  check(napi_get_new_target(env, info, &newTarget), "Failed to initialize napi function call.");
  if (!newTarget) {
    throw HostFailure{napi_invalid_arg, "Class constructor WebTransportClient cannot be invoked without 'new'"};
  }
}

}  // namespace

napi_value constructClient(napi_env env, napi_callback_info info) {
  return guardCallback(env, [&]() -> napi_value {
    auto call = readCall<2>(env, info);
    requireNew(env, info);
    std::string url = readString(env, call.args[0], "url");
    std::optional<std::string> certHash = readOptionalString(env, call.args[1], "certHash");

    auto handle = std::make_unique<ClientHandle>();
    WorkerLaunch launch = openLinkEnd(*handle, std::move(url), std::move(certHash), std::nullopt);
    worker::spawnLinkWorker(std::move(launch));

    if (napi_status status = attachClient(env, call.self, handle); status != napi_ok) {
      // Nobody could ever call shutdown() on this client: stop its worker.
      requestStop(*handle);
      throw HostFailure{status, "Failed to initialize class `constructor`"};
    }
    return call.self;
  });
}

}  // namespace tolvane::napi
