#include "napi_bindings/client_unwrap.h"

#include <unordered_set>

namespace tolvane::napi {
namespace {

constexpr const char* kUnwrapFailed =
    "Failed to unwrap exclusive reference of `WebTransportClient` type from napi value";

// Handles this copy of the add-on attached on this thread. A Node.js
// environment runs, and finalizes its objects, on one thread, so no lock is
// needed. Never destroyed: finalizers may still run while the thread exits.
std::unordered_set<const ClientHandle*>& liveHandles() {
  thread_local auto* handles = new std::unordered_set<const ClientHandle*>();
  return *handles;
}

void finalizeClient(napi_env, void* record, void*) {
  auto* handle = static_cast<ClientHandle*>(record);
  liveHandles().erase(handle);
  delete handle;
}

}  // namespace

napi_status attachClient(napi_env env, napi_value self, std::unique_ptr<ClientHandle>& handle) {
  auto& handles = liveHandles();
  handles.insert(handle.get());
  napi_status status = napi_wrap(env, self, handle.get(), finalizeClient, nullptr, nullptr);
  if (status != napi_ok) {
    handles.erase(handle.get());
    return status;
  }
  handle.release();
  return napi_ok;
}

ClientHandle& unwrapClient(napi_env env, napi_value self) {
  void* record = nullptr;
  check(napi_unwrap(env, self, &record), kUnwrapFailed);
  // Another module's record is only compared, never read.
  auto* handle = static_cast<ClientHandle*>(record);
  if (!handle || !liveHandles().contains(handle)) throw HostFailure{napi_invalid_arg, kUnwrapFailed};
  return *handle;
}

}  // namespace tolvane::napi
