#pragma once
// The native record attached to each WebTransportClient object: the
// JavaScript thread's end of its link, nothing more.
#include "napi_bindings/link_end.h"

namespace tolvane::napi {

struct ClientHandle final : LinkEnd {};

}  // namespace tolvane::napi
