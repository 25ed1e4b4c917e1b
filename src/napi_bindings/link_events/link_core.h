#pragma once
// The JavaScript side of one event-driven link: its ends of the two queues,
// the worker's news, and the one thread-safe call that wakes JavaScript.
#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "napi_bindings/link_end.h"
#include "worker/link_events.h"

namespace tolvane::napi {

// The worker's way into JavaScript. A burst costs one call: while one is
// pending, further news rides along with it. The function is forgotten
// under the lock once released or finalized (also when the environment
// goes away first), so the worker never calls a freed one.
class JsWakeup {
 public:
  void attach(napi_threadsafe_function function) {
    std::lock_guard lock(mutex_);
    function_ = function;
  }
  // Worker thread: wake JavaScript unless a wake-up is already pending.
  void signal() {
    if (pending_.exchange(true)) return;
    std::lock_guard lock(mutex_);
    if (function_) napi_call_threadsafe_function(function_, nullptr, napi_tsfn_nonblocking);
  }
  // JavaScript thread, before taking what is queued: later news wakes again.
  void rearm() { pending_.store(false); }
  // Worker thread, once, after the last news: JavaScript gets that, then
  // the function is finalized.
  void release() {
    std::lock_guard lock(mutex_);
    if (function_) napi_release_threadsafe_function(function_, napi_tsfn_release);
    function_ = nullptr;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    function_ = nullptr;
  }
  // JavaScript thread: whether the link keeps the event loop alive.
  void setKeepAlive(napi_env env, bool keep) {
    std::lock_guard lock(mutex_);
    if (!function_) return;
    if (keep) {
      napi_ref_threadsafe_function(env, function_);
    } else {
      napi_unref_threadsafe_function(env, function_);
    }
  }

 private:
  std::atomic<bool> pending_{false};
  std::mutex mutex_;
  napi_threadsafe_function function_ = nullptr;
};

// What JavaScript counts itself; only its thread touches these.
struct JsCounters {
  std::uint64_t framesSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t framesRefused = 0;
  std::uint64_t framesReceived = 0;
  std::uint64_t bytesReceived = 0;
};

// The link end with what the event-driven link adds: the worker's news,
// the wake-up and JavaScript's own counters.
struct LinkCore : LinkEnd {
  std::shared_ptr<worker::LinkEvents> events;
  std::shared_ptr<JsWakeup> wakeup;
  JsCounters counters;
  bool closeRequested = false;
};

// Delivers everything queued for `core` to `deliver` as one Array, in
// order: Buffers for frames, plain objects for news. The thread-safe
// function's call_js.
void deliverBurst(napi_env env, napi_value deliver, void* context, void* data);

// Finalizes the thread-safe function: `context` is the heap-held
// std::shared_ptr<LinkCore> it was created with.
void finalizeWakeup(napi_env env, void* data, void* context);

}  // namespace tolvane::napi
