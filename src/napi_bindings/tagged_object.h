#pragma once
// Recognising the objects a module made before reading what they carry.
// Each kind of object gets a type tag of its own in each loaded copy of a
// module, so an object of the other module, of another copy of this one,
// or one that merely looks alike is refused without its record being read.
#include <node_api.h>

#include <cstdint>

namespace tolvane::napi {

// The tag of one kind of object in this loaded copy: `kind` tells the kinds
// apart, this copy's own address tells the copies apart.
napi_type_tag objectTag(std::uint64_t kind);

// Tags `object` and attaches `record` to it, with `finalize` to free it once
// JavaScript collects the object; `record` is not owned on failure.
napi_status wrapTagged(napi_env env, napi_value object, const napi_type_tag& tag, void* record,
                       napi_finalize finalize);

// The record attached to `value` by wrapTagged with `tag`; throws
// HostFailure{InvalidArg, refusal} for anything else.
void* unwrapTagged(napi_env env, napi_value value, const napi_type_tag& tag, const char* refusal);

}  // namespace tolvane::napi
