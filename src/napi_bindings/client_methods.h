/*
 * Declares functions that share the callback signature Node-API expects, taking `this` and the
 * arguments from `info` and returning the JavaScript result. The constructor attaches the native
 * handle that the frame methods later look up on `this`.
 */
#pragma once
// The Node-API callbacks of the WebTransportClient class.
#include <node_api.h>

namespace tolvane::napi {

napi_value constructClient(napi_env env, napi_callback_info info);

// Status and identity accessors.
napi_value assignedIp(napi_env env, napi_callback_info info);
napi_value assignedIpBytes(napi_env env, napi_callback_info info);
napi_value connectionAttempts(napi_env env, napi_callback_info info);
napi_value isConnected(napi_env env, napi_callback_info info);
napi_value isRegistered(napi_env env, napi_callback_info info);
napi_value macAddress(napi_env env, napi_callback_info info);
napi_value macBytes(napi_env env, napi_callback_info info);
napi_value status(napi_env env, napi_callback_info info);

// Frame exchange.
napi_value recv(napi_env env, napi_callback_info info);
napi_value recvAll(napi_env env, napi_callback_info info);
napi_value send(napi_env env, napi_callback_info info);
// Sets a flag and wakes the worker, then returns without waiting for it to end.
napi_value shutdown(napi_env env, napi_callback_info info);

}  // namespace tolvane::napi
