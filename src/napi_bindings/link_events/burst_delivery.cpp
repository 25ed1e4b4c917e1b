// One burst from the worker into JavaScript: frames and news, in order, in
// a single call.
#include <string>
#include <vector>

#include "napi_bindings/burst_order.h"
#include "napi_bindings/host_failure.h"
#include "napi_bindings/js_values.h"
#include "napi_bindings/link_events/link_core.h"

namespace tolvane::napi {
namespace {

// The return after the switch covers a value outside the enumerators, so callers get a usable
// string and never null.
const char* stateName(worker::LinkState state) {
  switch (state) {
    case worker::LinkState::Connecting: return "connecting";
    case worker::LinkState::Connected: return "connected";
    case worker::LinkState::Disconnected: return "disconnected";
  }
  return "disconnected";
}

void setProperty(napi_env env, napi_value object, const char* name, napi_value value) {
  check(napi_set_named_property(env, object, name, value), "Failed to set a property of a link event");
}

napi_value makeEvent(napi_env env, const worker::LinkEvent& event) {
  napi_value object;
  check(napi_create_object(env, &object), "Failed to create napi object");
  switch (event.kind) {
    case worker::LinkEvent::Kind::Status:
      setProperty(env, object, "type", makeString(env, "status"));
      setProperty(env, object, "state", makeString(env, stateName(event.state)));
      setProperty(env, object, "attempt", makeUint32(env, event.attempt));
      setProperty(env, object, "ip", event.ip ? makeString(env, formatIpv4(*event.ip)) : makeNull(env));
      if (!event.message.empty()) setProperty(env, object, "reason", makeString(env, event.message));
      break;
    case worker::LinkEvent::Kind::Failure:
      setProperty(env, object, "type", makeString(env, "error"));
      setProperty(env, object, "code", makeString(env, event.code));
      setProperty(env, object, "message", makeString(env, event.message));
      setProperty(env, object, "attempt", makeUint32(env, event.attempt));
      setProperty(env, object, "permanent", makeBoolean(env, event.permanent));
      break;
    case worker::LinkEvent::Kind::Log:
      setProperty(env, object, "type", makeString(env, "log"));
      setProperty(env, object, "level", makeString(env, event.code));
      setProperty(env, object, "message", makeString(env, event.message));
      break;
    case worker::LinkEvent::Kind::Closed:
      setProperty(env, object, "type", makeString(env, "closed"));
      break;
  }
  return object;
}

}  // namespace

// Runs on the JavaScript thread when the worker's wake-up arrives: re-arm, take news and frames,
// work out their order, convert them and call `deliver` once with the whole Array.
void deliverBurst(napi_env env, napi_value deliver, void* context, void* /*data*/) {
  // Without an environment the function is being torn down: nothing to do.
  if (!env || !deliver) return;
  // Borrowed from the holder that finalizeWakeup deletes, so this reference must not be kept
  // beyond the call.
  LinkCore& core = **static_cast<std::shared_ptr<LinkCore>*>(context);
  // Must come before the queues are emptied. Re-arming afterwards would swallow a signal sent in
  // between, and its item would sit there until some later signal.
  core.wakeup->rearm();
  // News first, then frames: every frame queued before a piece of news is
  // then among the frames taken here.
  std::vector<worker::LinkEvent> events = core.events->take();
  std::vector<Bytes> frames;
  while (core.inbound.drainInto(frames) == TryReceive::Item) {
  }
  // A wake-up can find nothing: an item queued just after the re-arm signals again, yet may
  // already be taken by the previous call.
  if (events.empty() && frames.empty()) return;

  std::vector<std::uint64_t> framesBefore;
  framesBefore.reserve(events.size());
  for (const auto& event : events) framesBefore.push_back(event.framesBefore);
  // The counter still holds the total from earlier bursts, since it only rises in the loop below.
  // With 5 received before, 3 frames taken now and an event at 7, the order is two frames, the
  // event, one frame.
  const auto order = orderBurst(framesBefore, frames.size(), core.counters.framesReceived);

  guardCallback(env, [&]() -> napi_value {
    napi_value items;
    check(napi_create_array_with_length(env, order.size(), &items), "Failed to create napi Array");
    for (std::size_t i = 0; i < order.size(); ++i) {
      napi_value item;
      if (order[i].kind == BurstItem::Kind::Frame) {
        Bytes& frame = frames[order[i].index];
        core.counters.framesReceived += 1;
        // The size is read before the frame is moved into its Buffer, which may leave it empty.
        core.counters.bytesReceived += frame.size();
        item = makeFrameBuffer(env, std::move(frame));
      } else {
        item = makeEvent(env, events[order[i].index]);
      }
      check(napi_set_element(env, items, static_cast<std::uint32_t>(i), item), "Failed to set an element");
    }
    napi_value receiver;
    check(napi_get_undefined(env, &receiver), "Failed to create napi undefined value");
    napi_status status = napi_call_function(env, receiver, deliver, 1, &items, nullptr);
    if (status == napi_pending_exception) {
      // A listener threw: the process hears of it as of any event
      // listener's exception.
      napi_value exception;
      if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_fatal_exception(env, exception);
      return nullptr;
    }
    check(status, "Failed to deliver link events");
    return nullptr;
  });
  // A failure of the host above is left pending; report it the same way.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_fatal_exception(env, exception);
  }
}

// Forgetting the function first, under the wake-up's lock, means a worker that signals later finds
// none to call.
void finalizeWakeup(napi_env, void*, void* context) {
  auto* holder = static_cast<std::shared_ptr<LinkCore>*>(context);
  (*holder)->wakeup->forget();
  // Drops only this holder's share; the core lives on while other shared pointers to it remain.
  delete holder;
}

}  // namespace tolvane::napi
