#pragma once
// Names of the Node-API status codes, used as the `code` of thrown errors.
#include <string_view>

namespace tolvane::napi {

// "Ok", "InvalidArg", ... "NoExternalBuffersAllowed"; "Unknown" for codes
// this build does not know (23 and above, or negative).
std::string_view statusName(int status);

}  // namespace tolvane::napi
