#include "napi_bindings/js_values.h"

#include <memory>
#include <string>

#include "napi_bindings/host_failure.h"

namespace tolvane::napi {
namespace {

// The hint is the heap-held Bytes object; the data pointer, which is ignored here, only points
// into its storage.
void freeFrame(napi_env, void*, void* hint) { delete static_cast<Bytes*>(hint); }

// One host call that makes a value, refused with `failure`.
template <typename Create, typename... Args>
napi_value made(napi_env env, const char* failure, Create create, Args... args) {
  napi_value result;
  check(create(env, args..., &result), failure);
  return result;
}

}  // namespace

napi_value makeBoolean(napi_env env, bool value) {
  return made(env, "Failed to create napi boolean", napi_get_boolean, value);
}

napi_value makeInt32(napi_env env, std::int32_t value) {
  return made(env, "Failed to create napi number", napi_create_int32, value);
}

napi_value makeUint32(napi_env env, std::uint32_t value) {
  return made(env, "Failed to create napi number", napi_create_uint32, value);
}

napi_value makeNumber(napi_env env, double value) {
  return made(env, "Failed to create napi number", napi_create_double, value);
}

napi_value makeString(napi_env env, std::string_view text) {
  return made(env, "Failed to create napi string", napi_create_string_utf8, text.data(), text.size());
}

napi_value makeNull(napi_env env) {
  return made(env, "Failed to create napi null value for an empty optional result", napi_get_null);
}

napi_value makeUndefined(napi_env env) {
  return made(env, "Failed to create napi undefined value", napi_get_undefined);
}

napi_value makeByteArray(napi_env env, std::span<const std::uint8_t> bytes) {
  napi_value array;
  check(napi_create_array_with_length(env, bytes.size(), &array), "Failed to create napi Array");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    napi_value element = makeUint32(env, bytes[i]);
    if (napi_status status = napi_set_element(env, array, static_cast<std::uint32_t>(i), element);
        status != napi_ok) {
      throw HostFailure{status, "Failed to set element with index `" + std::to_string(i) + "`"};
    }
  }
  return array;
}

napi_value makeFrameBuffer(napi_env env, Bytes&& frame) {
  napi_value result;
  // An empty frame has no memory worth handing over, so it becomes an ordinary zero-length Buffer
  // without a finalizer.
  if (frame.empty()) {
    void* data;
    check(napi_create_buffer(env, 0, &data, &result), "Failed to create napi buffer");
    return result;
  }
  // The Buffer will point into this object's storage after the call returns, so the frame moves to
  // the heap; until the host accepts it, `owned` frees it on each exit.
  auto owned = std::make_unique<Bytes>(std::move(frame));
  napi_status status =
      napi_create_external_buffer(env, owned->size(), owned->data(), freeFrame, owned.get(), &result);
  if (status == napi_ok) {
    owned.release();  // the Buffer's finalizer frees it
    return result;
  }
  if (status == napi_no_external_buffers_allowed) {
    // The host took no ownership in this case, so `owned` still frees the original once the bytes
    // are copied.
    check(napi_create_buffer_copy(env, owned->size(), owned->data(), nullptr, &result), "Failed to create napi buffer");
    return result;
  }
  if (status == napi_generic_failure) {
    // The host may already have run the finalizer: a leak is the safe side.
    owned.release();
  }
  // Apart from the generic failure above, `owned` still holds the frame here and frees it as the
  // exception leaves.
  throw HostFailure{status, "Failed to create napi buffer"};
}

}  // namespace tolvane::napi
