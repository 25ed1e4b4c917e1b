// send, recv, recvAll, shutdown: moving frames through the two queues.
#include <vector>

#include "common/logging.h"
#include "napi_bindings/client_methods.h"
#include "napi_bindings/client_unwrap.h"
#include "napi_bindings/js_values.h"

namespace tolvane::napi {
namespace {

using NoArgs = std::array<napi_value, 0>;
using OneArg = std::array<napi_value, 1>;

// Keeps the frame argument referenced while its bytes are read in place.
class ArgumentReference {
 public:
  ArgumentReference(napi_env env, napi_value value) : env_(env) {
    check(napi_create_reference(env, value, 1, &ref_), "Failed to create reference from Buffer");
  }
  ~ArgumentReference() { napi_delete_reference(env_, ref_); }
  ArgumentReference(const ArgumentReference&) = delete;
  ArgumentReference& operator=(const ArgumentReference&) = delete;

 private:
  napi_env env_;
  napi_ref ref_ = nullptr;
};

}  // namespace

napi_value send(napi_env env, napi_callback_info info) {
  return clientMethod<1>(env, info, [&](ClientHandle& client, OneArg& args) {
    ArgumentReference keep(env, args[0]);
    return makeBoolean(env, queueFrame(client, readFrame(env, args[0])));
  });
}

napi_value recv(napi_env env, napi_callback_info info) {
  return clientMethod<0>(env, info, [&](ClientHandle& client, NoArgs&) {
    Bytes frame;
    if (client.inbound.tryReceive(frame) != TryReceive::Item) return makeNull(env);
    return makeFrameBuffer(env, std::move(frame));
  });
}

napi_value recvAll(napi_env env, napi_callback_info info) {
  return clientMethod<0>(env, info, [&](ClientHandle& client, NoArgs&) {
    std::vector<Bytes> frames;
    // Keep draining: frames that arrive meanwhile are taken too.
    while (client.inbound.drainInto(frames) == TryReceive::Item) {
    }
    napi_value array;
    check(napi_create_array_with_length(env, frames.size(), &array), "Failed to create napi Array");
    for (std::size_t i = 0; i < frames.size(); ++i) {
      napi_value buffer = makeFrameBuffer(env, std::move(frames[i]));
      if (napi_status status = napi_set_element(env, array, static_cast<std::uint32_t>(i), buffer);
          status != napi_ok) {
        throw HostFailure{status, "Failed to set element with index `" + std::to_string(i) + "`"};
      }
    }
    return array;
  });
}

napi_value shutdown(napi_env env, napi_callback_info info) {
  return clientMethod<0>(env, info, [&](ClientHandle& client, NoArgs&) {
    requestStop(client);
    logging::client().info("[WebTransport] Shutdown signaled");
    return makeUndefined(env);
  });
}

}  // namespace tolvane::napi
