#pragma once
// Converting constructor arguments into native strings.
#include <node_api.h>

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::napi {

// The UTF-8 text of a JavaScript string; throws HostFailure (StringExpected)
// for any other value, naming the argument and showing the value.
std::string readString(napi_env env, napi_value value, std::string_view argument);

// As readString, but undefined and null give no text.
std::optional<std::string> readOptionalString(napi_env env, napi_value value, std::string_view argument);

}  // namespace tolvane::napi
