/*
 * Maps a Node-API status number to its name by using the number as an index into a fixed table,
 * with a bounds check first.
 */
#include "napi_bindings/status_names.h"

#include <array>

namespace tolvane::napi {

std::string_view statusName(int status) {
  // Order is the rule here: each name stands at the position equal to its napi_status value, so 9
  // gives "GenericFailure". A new name goes at the end, and the array size grows with it. The
  // views point at string literals and stay valid after the call.
  static constexpr std::array<std::string_view, 23> kNames = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  if (status < 0 || static_cast<std::size_t>(status) >= kNames.size()) return "Unknown";
  return kNames[static_cast<std::size_t>(status)];
}

}  // namespace tolvane::napi
