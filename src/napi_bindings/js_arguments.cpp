#include "napi_bindings/js_arguments.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tolvane::napi {
namespace {

// "number 42", "boolean true", "undefined", "object": primitives with their
// value, everything else by type only (showing it could run user code).
std::string describeValue(napi_env env, napi_value value) {
  napi_valuetype type;
  // Falls back to vague wording rather than throwing, so the conversion error being described
  // still reaches the caller.
  if (napi_typeof(env, value, &type) != napi_ok) return "a value of unknown type";
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: {
      bool flag = false;
      if (napi_get_value_bool(env, value, &flag) != napi_ok) return "boolean";
      return flag ? "boolean true" : "boolean false";
    }
    case napi_number: {
      double number = 0;
      if (napi_get_value_double(env, value, &number) != napi_ok) return "number";
      if (std::isnan(number)) return "number NaN";
      if (std::isinf(number)) return number > 0 ? "number Infinity" : "number -Infinity";
      // Below 2^53 a whole double is exact and fits a long long, so 42.0 shows as "number 42"; 1.5
      // and larger magnitudes take the general format.
      if (number == std::trunc(number) && std::fabs(number) < 9007199254740992.0) {
        return fmt::format("number {}", static_cast<long long>(number));
      }
      return fmt::format("number {}", number);
    }
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "a value of unknown type";
}

}  // namespace

std::string readString(napi_env env, napi_value value, std::string_view argument) {
  std::size_t length = 0;
  // With no buffer the host only reports the UTF-8 length in bytes, without the terminator; a
  // non-string is detected here, before anything is allocated.
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status == napi_string_expected) {
    throw HostFailure{status,
                      fmt::format("Cannot convert `{}` ({}) to a string", argument, describeValue(env, value))};
  }
  check(status, "Failed to read a JavaScript string");
  std::string text(length, '\0');
  // The host needs room for a terminating zero, hence the extra one; it lands on the terminator
  // std::string already keeps after its last character.
  check(napi_get_value_string_utf8(env, value, text.data(), length + 1, &length), "Failed to read a JavaScript string");
  text.resize(length);
  return text;
}

std::optional<std::string> readOptionalString(napi_env env, napi_value value, std::string_view argument) {
  napi_valuetype type;
  if (napi_status status = napi_typeof(env, value, &type); status != napi_ok) {
    throw HostFailure{status, fmt::format("Failed to convert the optional argument `{}`", argument)};
  }
  if (type == napi_undefined || type == napi_null) return std::nullopt;
  return readString(env, value, argument);
}

ByteView readFrame(napi_env env, napi_value value) {
  void* data = nullptr;
  std::size_t length = 0;
  check(napi_get_buffer_info(env, value, &data, &length), "Failed to get Buffer pointer and length");
  return ByteView(static_cast<const std::uint8_t*>(data), length);
}

bool readFlag(napi_env env, napi_value value) {
  bool flag = false;
  check(napi_get_value_bool(env, value, &flag), "Expected a boolean");
  return flag;
}

std::uint32_t readUint32(napi_env env, napi_value value, std::string_view argument) {
  double number = 0;
  const std::string expected = "`" + std::string(argument) + "` must be a whole number";
  check(napi_get_value_double(env, value, &number), expected.c_str());
  if (!(number >= 0 && number <= 4294967295.0) || number != static_cast<double>(static_cast<std::uint32_t>(number)))
    throw HostFailure{napi_invalid_arg, expected};
  return static_cast<std::uint32_t>(number);
}

std::optional<MacAddress> readOptionalMac(napi_env env, napi_value value) {
  napi_valuetype type;
  check(napi_typeof(env, value, &type), "Failed to read `mac`");
  if (type == napi_undefined || type == napi_null) return std::nullopt;
  void* data = nullptr;
  std::size_t length = 0;
  check(napi_get_buffer_info(env, value, &data, &length), "`mac` must be a Buffer of 6 bytes");
  MacAddress mac;
  if (length != mac.size()) throw HostFailure{napi_invalid_arg, "`mac` must be a Buffer of 6 bytes"};
  std::copy_n(static_cast<const std::uint8_t*>(data), mac.size(), mac.begin());
  return mac;
}

}  // namespace tolvane::napi
