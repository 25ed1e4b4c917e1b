#include "napi_bindings/client_unwrap.h"

#include "napi_bindings/tagged_object.h"

namespace tolvane::napi {
namespace {

constexpr const char* kUnwrapFailed =
    "Failed to unwrap exclusive reference of `WebTransportClient` type from napi value";

const napi_type_tag& clientTag() {
  static const napi_type_tag tag = objectTag(0x3f0c6a1d8e5b2947ULL);
  return tag;
}

void finalizeClient(napi_env, void* record, void*) { delete static_cast<ClientHandle*>(record); }

}  // namespace

napi_status attachClient(napi_env env, napi_value self, std::unique_ptr<ClientHandle>& handle) {
  napi_status status = wrapTagged(env, self, clientTag(), handle.get(), finalizeClient);
  if (status == napi_ok) handle.release();
  return status;
}

ClientHandle& unwrapClient(napi_env env, napi_value self) {
  return *static_cast<ClientHandle*>(unwrapTagged(env, self, clientTag(), kUnwrapFailed));
}

}  // namespace tolvane::napi
