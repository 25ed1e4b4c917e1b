#include "napi_bindings/client_unwrap.h"

#include <cstdint>

namespace tolvane::napi {
namespace {

constexpr const char* kUnwrapFailed =
    "Failed to unwrap exclusive reference of `WebTransportClient` type from napi value";

// Its address is unique to this loaded image.
const char kImageAnchor = 0;

}  // namespace

const napi_type_tag& clientTypeTag() {
  static const napi_type_tag tag{0x746f6c76616e652dull, static_cast<std::uint64_t>(
                                                            reinterpret_cast<std::uintptr_t>(&kImageAnchor))};
  return tag;
}

ClientHandle& unwrapClient(napi_env env, napi_value self) {
  bool ours = false;
  check(napi_check_object_type_tag(env, self, &clientTypeTag(), &ours), kUnwrapFailed);
  if (!ours) throw HostFailure{napi_invalid_arg, kUnwrapFailed};
  void* record = nullptr;
  check(napi_unwrap(env, self, &record), kUnwrapFailed);
  if (!record) throw HostFailure{napi_invalid_arg, kUnwrapFailed};
  return *static_cast<ClientHandle*>(record);
}

}  // namespace tolvane::napi
