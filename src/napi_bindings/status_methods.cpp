// Accessors: read what the worker has learned and who the client is.
#include <fmt/format.h>
#include <sched.h>

#include <system_error>

#include "napi_bindings/client_methods.h"
#include "napi_bindings/client_unwrap.h"
#include "napi_bindings/js_values.h"
#include "napi_bindings/mac_address.h"

namespace tolvane::napi {
namespace {

using NoArgs = std::array<napi_value, 0>;

std::optional<Ipv4Address> loadAssignedIp(ClientShared& shared) {
  try {
    return shared.loadAssignedIp();
  } catch (const std::system_error&) {
    return std::nullopt;  // an unusable lock reads as "no address"
  }
}

// A caller waiting for the session often polls in a tight loop (setImmediate)
// and so keeps its processor busy, and the scheduler may queue the worker's
// wake-ups on that same processor for milliseconds. Until the session is
// registered, each poll gives the processor up once; where the worker runs
// elsewhere this returns at once.
void yieldUntilRegistered(const ClientShared& shared) {
  if (!shared.registered.load()) sched_yield();
}

}  // namespace

napi_value status(napi_env env, napi_callback_info info) {
  return clientMethod<0>(env, info, [&](ClientHandle& client, NoArgs&) {
    // ConnectionStatus: Connected 2, Connecting 1, Disconnected 0.
    std::int32_t value = client.shared->registered.load() ? 2 : client.shared->connected.load() ? 1 : 0;
    yieldUntilRegistered(*client.shared);
    return makeInt32(env, value);
  });
}

napi_value isConnected(napi_env env, napi_callback_info info) {
  return clientMethod<0>(env, info,
                         [&](ClientHandle& client, NoArgs&) {
                           yieldUntilRegistered(*client.shared);
                           return makeBoolean(env, client.shared->connected.load());
                         });
}

napi_value isRegistered(napi_env env, napi_callback_info info) {
  return clientMethod<0>(
      env, info, [&](ClientHandle& client, NoArgs&) {
        yieldUntilRegistered(*client.shared);
        return makeBoolean(env, client.shared->registered.load());
      });
}

napi_value connectionAttempts(napi_env env, napi_callback_info info) {
  return clientMethod<0>(env, info, [&](ClientHandle& client, NoArgs&) {
    return makeUint32(env, client.shared->connectionAttempts.load());
  });
}

napi_value macBytes(napi_env env, napi_callback_info info) {
  return clientMethod<0>(env, info, [&](ClientHandle& client, NoArgs&) { return makeByteArray(env, client.mac); });
}

napi_value macAddress(napi_env env, napi_callback_info info) {
  return clientMethod<0>(env, info,
                         [&](ClientHandle& client, NoArgs&) { return makeString(env, formatMac(client.mac)); });
}

napi_value assignedIp(napi_env env, napi_callback_info info) {
  return clientMethod<0>(env, info, [&](ClientHandle& client, NoArgs&) {
    auto address = loadAssignedIp(*client.shared);
    if (!address) return makeNull(env);
    const auto& a = *address;
    return makeString(env, fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]));
  });
}

napi_value assignedIpBytes(napi_env env, napi_callback_info info) {
  return clientMethod<0>(env, info, [&](ClientHandle& client, NoArgs&) {
    auto address = loadAssignedIp(*client.shared);
    if (!address) return makeNull(env);
    return makeByteArray(env, *address);
  });
}

}  // namespace tolvane::napi
