#pragma once
// Building the JavaScript values the methods return.
#include <node_api.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"

namespace tolvane::napi {

napi_value makeBoolean(napi_env env, bool value);
napi_value makeInt32(napi_env env, std::int32_t value);
napi_value makeUint32(napi_env env, std::uint32_t value);
napi_value makeNumber(napi_env env, double value);
napi_value makeString(napi_env env, std::string_view text);
napi_value makeNull(napi_env env);
napi_value makeUndefined(napi_env env);

// An Array of numbers, one per byte.
napi_value makeByteArray(napi_env env, std::span<const std::uint8_t> bytes);

// A Buffer that takes over the frame's memory, freed when JavaScript
// collects it; a copy where the host refuses external buffers.
napi_value makeFrameBuffer(napi_env env, Bytes&& frame);

}  // namespace tolvane::napi
