#pragma once
// Reading a call's arguments into native values.
#include <node_api.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/addresses.h"
#include "common/bytes.h"
#include "napi_bindings/host_failure.h"

namespace tolvane::napi {

template <std::size_t ArgCount>
struct CallArgs {
  napi_value self = nullptr;
  std::array<napi_value, ArgCount> args{};
};

// Reads `this` and exactly ArgCount arguments; the host fills missing ones
// with undefined.
template <std::size_t ArgCount>
CallArgs<ArgCount> readCall(napi_env env, napi_callback_info info) {
  CallArgs<ArgCount> call;
  std::size_t argc = ArgCount;
  check(napi_get_cb_info(env, info, &argc, ArgCount ? call.args.data() : nullptr, &call.self, nullptr),
        "Failed to initialize napi function call.");
  return call;
}

// The bytes of a Buffer (or Uint8Array), read in place: valid while the
// call lasts.
ByteView readFrame(napi_env env, napi_value value);

// A boolean argument; throws HostFailure for any other value.
bool readFlag(napi_env env, napi_value value);

// A whole number from 0 to 2^32 - 1; throws HostFailure for anything else,
// naming the argument.
std::uint32_t readUint32(napi_env env, napi_value value, std::string_view argument);

// A MAC address given as a Buffer of 6 bytes; undefined and null give none.
std::optional<MacAddress> readOptionalMac(napi_env env, napi_value value);

// The UTF-8 text of a JavaScript string; throws HostFailure (StringExpected)
// for any other value, naming the argument and showing the value.
std::string readString(napi_env env, napi_value value, std::string_view argument);

// As readString, but undefined and null give no text.
std::optional<std::string> readOptionalString(napi_env env, napi_value value, std::string_view argument);

}  // namespace tolvane::napi
