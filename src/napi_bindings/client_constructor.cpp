// new WebTransportClient(url, certHash?): builds the client's state, starts
// its link worker and attaches the handle to the new object. No network work.
#include <unistd.h>

#include <chrono>
#include <memory>

#include "common/logging.h"
#include "napi_bindings/client_methods.h"
#include "napi_bindings/client_unwrap.h"
#include "napi_bindings/js_arguments.h"
#include "napi_bindings/mac_address.h"
#include "worker/run_worker.h"
#include "common/url_redaction.h"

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

    logging::installFromEnvironment();
    // Relay URLs often carry access tokens; the worker logs them the same way.
    logging::client().info("[WebTransport] Creating client for URL: {}", redactUrl(url));

    auto now = std::chrono::system_clock::now();
    auto processId = static_cast<std::uint32_t>(::getpid());
    MacAddress mac = deriveMac(url, now, processId);

    auto [outboundSender, outboundReceiver] = makeChannel<Bytes>();
    auto [inboundSender, inboundReceiver] = makeChannel<Bytes>();
    auto shared = std::make_shared<ClientShared>();

    worker::spawnLinkWorker(WorkerLaunch{
        .outbound = std::move(outboundReceiver),
        .inbound = std::move(inboundSender),
        .url = std::move(url),
        .certHash = std::move(certHash),
        .shared = shared,
        .mac = mac,
        .events = nullptr,
        .retry = true,
    });

    auto handle = std::make_unique<ClientHandle>();
    handle->outbound = std::move(outboundSender);
    handle->inbound = std::move(inboundReceiver);
    handle->shared = shared;
    handle->mac = mac;

    if (napi_status status = attachClient(env, call.self, handle); status != napi_ok) {
      // Nobody could ever call shutdown() on this client: stop its worker.
      shared->shutdownRequested.exchange(true);
      handle->outbound.wake();
      throw HostFailure{status, "Failed to initialize class `constructor`"};
    }
    return call.self;
  });
}

}  // namespace tolvane::napi
