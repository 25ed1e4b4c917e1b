#include "napi_bindings/tagged_object.h"

#include "napi_bindings/host_failure.h"

namespace tolvane::napi {
namespace {

// Its address differs between two loaded copies of a module.
const char copyAnchor = 0;

}  // namespace

napi_type_tag objectTag(std::uint64_t kind) {
  return napi_type_tag{kind, 0x9e48c2d7a6b01f35ULL ^ reinterpret_cast<std::uintptr_t>(&copyAnchor)};
}

napi_status wrapTagged(napi_env env, napi_value object, const napi_type_tag& tag, void* record,
                       napi_finalize finalize) {
  napi_status status = napi_type_tag_object(env, object, &tag);
  if (status != napi_ok) return status;
  return napi_wrap(env, object, record, finalize, nullptr, nullptr);
}

void* unwrapTagged(napi_env env, napi_value value, const napi_type_tag& tag, const char* refusal) {
  napi_valuetype type;
  check(napi_typeof(env, value, &type), refusal);
  bool tagged = false;
  if (type == napi_object) check(napi_check_object_type_tag(env, value, &tag, &tagged), refusal);
  if (!tagged) throw HostFailure{napi_invalid_arg, refusal};
  void* record = nullptr;
  check(napi_unwrap(env, value, &record), refusal);
  if (!record) throw HostFailure{napi_invalid_arg, refusal};
  return record;
}

}  // namespace tolvane::napi
