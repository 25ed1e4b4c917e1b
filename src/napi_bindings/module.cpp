// The add-on's entry point: exports ConnectionStatus and WebTransportClient.
#include <node_api.h>

#include <iterator>

#include "napi_bindings/client_methods.h"
#include "napi_bindings/host_failure.h"

namespace tolvane::napi {
namespace {

napi_value makeConnectionStatus(napi_env env) {
  static constexpr struct {
    const char* name;
    std::int32_t value;
  } kMembers[] = {{"Disconnected", 0}, {"Connecting", 1}, {"Connected", 2}, {"Error", 3}};

  napi_value object;
  check(napi_create_object(env, &object), "Failed to create napi object");
  for (const auto& member : kMembers) {
    napi_value value;
    napi_status status = napi_create_int32(env, member.value, &value);
    if (status == napi_ok) status = napi_set_named_property(env, object, member.name, value);
    if (status != napi_ok) {
      throw HostFailure{status, std::string("Failed to set member `") + member.name + "` of enum `ConnectionStatus`"};
    }
  }
  return object;
}

napi_value defineClientClass(napi_env env) {
  static constexpr struct {
    const char* name;
    napi_callback callback;
  } kMethods[] = {
      // Alphabetical order.
      {"assignedIp", assignedIp},
      {"assignedIpBytes", assignedIpBytes},
      {"connectionAttempts", connectionAttempts},
      {"isConnected", isConnected},
      {"isRegistered", isRegistered},
      {"macAddress", macAddress},
      {"macBytes", macBytes},
      {"recv", recv},
      {"recvAll", recvAll},
      {"send", send},
      {"shutdown", shutdown},
      {"status", status},
  };
  constexpr auto kAttributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  constexpr const char* kFailed = "Failed to define class `WebTransportClient`";

  napi_value constructor;
  check(napi_define_class(env, "WebTransportClient", NAPI_AUTO_LENGTH, constructClient, nullptr, 0, nullptr,
                          &constructor),
        kFailed);
  // The methods go onto the prototype as plain functions rather than through
  // napi_define_class: its receiver check would reject a foreign `this` with
  // a bare TypeError, while the unwrap path gives the usual coded Error.
  napi_property_descriptor descriptors[std::size(kMethods)];
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    napi_value function;
    check(napi_create_function(env, kMethods[i].name, NAPI_AUTO_LENGTH, kMethods[i].callback, nullptr, &function),
          kFailed);
    descriptors[i] = {kMethods[i].name, nullptr, nullptr, nullptr, nullptr, function, kAttributes, nullptr};
  }
  napi_value prototype;
  check(napi_get_named_property(env, constructor, "prototype", &prototype), kFailed);
  check(napi_define_properties(env, prototype, std::size(descriptors), descriptors), kFailed);
  return constructor;
}

// A failure registers nothing for that export, leaves the error pending
// (which makes loading fail) and goes on with the next one.
template <typename Make>
void registerExport(napi_env env, napi_value exports, const char* name, Make&& make) {
  guardCallback(env, [&]() -> napi_value {
    napi_value value = make(env);
    check(napi_set_named_property(env, exports, name, value),
          (std::string("Failed to register export `") + name + "`").c_str());
    return nullptr;
  });
}

napi_value registerModule(napi_env env, napi_value exports) {
  registerExport(env, exports, "ConnectionStatus", makeConnectionStatus);
  registerExport(env, exports, "WebTransportClient", defineClientClass);
  return exports;
}

}  // namespace
}  // namespace tolvane::napi

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return tolvane::napi::registerModule(env, exports);
}
