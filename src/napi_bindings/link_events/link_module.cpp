// The native half of require('tolvane-link/link'): opens a link whose
// worker pushes frames and news into JavaScript, and the few calls the
// JavaScript half makes on it. Argument checks that give users their
// errors live in the JavaScript half; these only refuse misuse.
#include <node_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "napi_bindings/host_failure.h"
#include "napi_bindings/js_arguments.h"
#include "napi_bindings/js_values.h"
#include "napi_bindings/link_events/link_core.h"
#include "napi_bindings/link_end.h"
#include "napi_bindings/mac_address.h"
#include "napi_bindings/tagged_object.h"
#include "worker/run_worker.h"

namespace tolvane::napi {
namespace {

// Shared by every refusal in unwrapLink, so a number, an untagged object and a failed unwrap all
// give the caller the same message.
constexpr const char* kNotALink = "Expected a link handle";

// Marks the objects open() returns, so a foreign object is refused unread.
const napi_type_tag& linkTag() {
  static const napi_type_tag tag = objectTag(0x7a1c0b5e3d924f61ULL);
  return tag;
}

// Runs when the handle object is collected. It drops only the handle's share of the LinkCore,
// which lives on while another holder, such as the wake-up's context made in open(), still has
// one.
void finalizeHandle(napi_env, void* data, void*) { delete static_cast<std::shared_ptr<LinkCore>*>(data); }

LinkCore& unwrapLink(napi_env env, napi_value value) {
  return **static_cast<std::shared_ptr<LinkCore>*>(unwrapTagged(env, value, linkTag(), kNotALink));
}

// Common path of every call on a handle, its first argument: read the call,
// find the link, run `body`.
template <std::size_t ArgCount, typename Body>
napi_value linkMethod(napi_env env, napi_callback_info info, Body&& body) noexcept {
  return guardCallback(env, [&]() -> napi_value {
    auto args = readCall<ArgCount>(env, info).args;
    return body(unwrapLink(env, args[0]), args);
  });
}

// open(url, certHashes | null, mac | null, retry, deliver, stopped, repairDeadlineMs?, order?) -> handle.
// `certHashes`: the hex hashes, comma-separated; any one may match.
// `stopped`: closed before it starts (an aborted signal), so no attempt is made.
// `repairDeadlineMs`: checked by link.js; 0 or left out keeps the transport's default.
// `order`: ask the relay for in-order delivery per flow (when left out, too).
napi_value open(napi_env env, napi_callback_info info) {
  return guardCallback(env, [&]() -> napi_value {
    auto args = readCall<8>(env, info).args;
    std::string url = readString(env, args[0], "url");
    std::optional<std::string> certHashes = readOptionalString(env, args[1], "certHashes");
    std::optional<std::string> certHash;
    std::vector<std::string> otherCertHashes;
    if (certHashes) {
      std::string_view rest = *certHashes;
      for (;;) {
        const auto comma = rest.find(',');
        const std::string one(rest.substr(0, comma));
        if (certHash) {
          otherCertHashes.push_back(one);
        } else {
          certHash = one;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    std::optional<MacAddress> givenMac = readOptionalMac(env, args[2]);
    const bool retry = readFlag(env, args[3]);
    const bool stopped = readFlag(env, args[5]);
    napi_valuetype deadlineType;
    check(napi_typeof(env, args[6], &deadlineType), "Failed to read `repairDeadlineMs`");
    const std::uint32_t repairDeadlineMs =
        deadlineType == napi_undefined ? 0 : readUint32(env, args[6], "repairDeadlineMs");
    napi_valuetype orderType;
    check(napi_typeof(env, args[7], &orderType), "Expected a boolean");
    const bool order = orderType == napi_undefined || readFlag(env, args[7]);
    napi_valuetype deliverType;
    check(napi_typeof(env, args[4], &deliverType), "Expected a function");
    if (deliverType != napi_function) throw HostFailure{napi_function_expected, "Expected a function"};

    auto core = std::make_shared<LinkCore>();
    WorkerLaunch launch = openLinkEnd(*core, std::move(url), std::move(certHash), givenMac);
    launch.otherCertHashes = std::move(otherCertHashes);
    launch.retry = retry;
    launch.repairDeadline = std::chrono::milliseconds(repairDeadlineMs);
    launch.order = order;
    launch.stopAtOnce = true;
    auto wakeup = std::make_shared<JsWakeup>();
    core->events = std::make_shared<worker::LinkEvents>([wakeup] { wakeup->signal(); }, [wakeup] { wakeup->release(); });
    core->wakeup = wakeup;
    core->divertErrors = [events = core->events](std::string_view message) {
      return events->divertLog("error", message);
    };
    launch.events = core->events;
    if (stopped) {
      core->closeRequested = true;
      requestStop(*core);
    }
    core->inbound.setWakeup([wakeup] { wakeup->signal(); });

    napi_value resourceName = makeString(env, "tolvane-link");
    auto* context = new std::shared_ptr<LinkCore>(core);
    napi_threadsafe_function function = nullptr;
    if (napi_status status = napi_create_threadsafe_function(env, args[4], nullptr, resourceName, 0, 1, nullptr,
                                                             finalizeWakeup, context, deliverBurst, &function);
        status != napi_ok) {
      delete context;
      throw HostFailure{status, "Failed to create the link's wake-up"};
    }
    wakeup->attach(function);

    napi_value handle;
    auto* owned = new std::shared_ptr<LinkCore>(core);
    napi_status status = napi_create_object(env, &handle);
    if (status == napi_ok) status = wrapTagged(env, handle, linkTag(), owned, finalizeHandle);
    if (status != napi_ok) {
      delete owned;
      wakeup->release();
      throw HostFailure{status, "Failed to create the link handle"};
    }

    worker::spawnLinkWorker(std::move(launch));
    return handle;
  });
}

// send(handle, frame) -> boolean: queued whole, or refused.
napi_value send(napi_env env, napi_callback_info info) {
  return linkMethod<2>(env, info, [&](LinkCore& core, auto& args) -> napi_value {
    const ByteView frame = readFrame(env, args[1]);
    const bool queued = queueFrame(core, frame);
    if (queued) {
      core.counters.framesSent += 1;
      core.counters.bytesSent += frame.size();
    } else {
      core.counters.framesRefused += 1;
    }
    return makeBoolean(env, queued);
  });
}

// close(handle): asks the worker to stop; the 'closed' news follows.
napi_value close(napi_env env, napi_callback_info info) {
  return linkMethod<1>(env, info, [&](LinkCore& core, auto&) -> napi_value {
    if (!core.closeRequested) {
      core.closeRequested = true;
      requestStop(core);
    }
    return makeUndefined(env);
  });
}

// keepAlive(handle, flag): whether the link holds the event loop open.
napi_value keepAlive(napi_env env, napi_callback_info info) {
  return linkMethod<2>(env, info, [&](LinkCore& core, auto& args) -> napi_value {
    core.wakeup->setKeepAlive(env, readFlag(env, args[1]));
    return makeUndefined(env);
  });
}

// takeLogs(handle, flag): whether the worker's log records come to
// JavaScript as news instead of going to standard error.
napi_value takeLogs(napi_env env, napi_callback_info info) {
  return linkMethod<2>(env, info, [&](LinkCore& core, auto& args) -> napi_value {
    // Records made before JavaScript first decided are printed now.
    for (const auto& [level, message] : core.events->takeLogs(readFlag(env, args[1]))) {
      logging::client().log(spdlog::level::from_str(level), "{}", message);
    }
    return makeUndefined(env);
  });
}

// Milliseconds, as the browser reports round-trip times; null without a session.
napi_value makeRtt(napi_env env, const std::atomic<std::int64_t>& nanoseconds) {
  // A negative value means there is no measurement, while 0 is a real one: -1 gives null and
  // 12,500,000 gives 12.5. Relaxed order is enough because no other data is read on the strength
  // of this value.
  const std::int64_t value = nanoseconds.load(std::memory_order_relaxed);
  return value < 0 ? makeNull(env) : makeNumber(env, static_cast<double>(value) / 1e6);
}

// Milliseconds the oldest head of the fair queue has waited; 0 when empty.
// The worker's clock is the steady clock.
napi_value headSojourn(napi_env env, const std::atomic<std::int64_t>& since) {
  const std::int64_t value = since.load(std::memory_order_relaxed);
  if (value < 0) return makeNumber(env, 0);
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto waited = std::chrono::steady_clock::duration(std::max<std::int64_t>(now - value, 0));
  return makeNumber(env, std::chrono::duration<double, std::milli>(waited).count());
}

// stats(handle) -> the counters as one flat object.
napi_value stats(napi_env env, napi_callback_info info) {
  return linkMethod<1>(env, info, [&](LinkCore& core, auto&) -> napi_value {
    const worker::LinkCounters& worker = core.events->counters;
    const std::pair<const char*, napi_value> fields[] = {
        {"framesSent", makeNumber(env, static_cast<double>(core.counters.framesSent))},
        {"bytesSent", makeNumber(env, static_cast<double>(core.counters.bytesSent))},
        {"framesRefused", makeNumber(env, static_cast<double>(core.counters.framesRefused))},
        {"framesReceived", makeNumber(env, static_cast<double>(core.counters.framesReceived))},
        {"bytesReceived", makeNumber(env, static_cast<double>(core.counters.bytesReceived))},
        {"incompleteFramesDropped", makeNumber(env, static_cast<double>(worker.incompleteFramesDropped.load()))},
        {"datagramsSent", makeNumber(env, static_cast<double>(worker.datagramsSent.load()))},
        {"datagramsReceived", makeNumber(env, static_cast<double>(worker.datagramsReceived.load()))},
        {"datagramsRepaired", makeNumber(env, static_cast<double>(worker.datagramsRepaired.load()))},
        {"repairsGivenUp", makeNumber(env, static_cast<double>(worker.repairsGivenUp.load()))},
        {"repairDuplicates", makeNumber(env, static_cast<double>(worker.repairDuplicates.load()))},
        {"reconnections", makeNumber(env, static_cast<double>(worker.reconnections.load()))},
        {"smoothedRtt", makeRtt(env, worker.smoothedRttNs)},
        {"minRtt", makeRtt(env, worker.minRttNs)},
        {"rttVariation", makeRtt(env, worker.rttVariationNs)},
        {"outgoingQueueDepth", makeNumber(env, static_cast<double>(core.outbound.queued()))},
        // In-order delivery per flow.
        {"orderAgreed", makeBoolean(env, worker.orderAgreed.load())},
        {"orderGapsPassedAfterHold", makeNumber(env, static_cast<double>(worker.orderGapsPassedAfterHold.load()))},
        {"orderGapsPassedForBound", makeNumber(env, static_cast<double>(worker.orderGapsPassedForBound.load()))},
        {"orderDuplicatesDropped", makeNumber(env, static_cast<double>(worker.orderDuplicatesDropped.load()))},
        {"orderHeldFrames", makeNumber(env, static_cast<double>(worker.orderHeldFrames.load()))},
        {"fairQueueDatagrams", makeNumber(env, static_cast<double>(worker.fairQueueDatagrams.load()))},
        {"fairQueueBytes", makeNumber(env, static_cast<double>(worker.fairQueueBytes.load()))},
        {"fairQueueHeadSojourn", headSojourn(env, worker.fairQueueOldestHeadNs)},
        {"fairQueueTrimmed", makeNumber(env, static_cast<double>(worker.fairQueueTrimmed.load()))},
        {"fairQueueStale", makeNumber(env, static_cast<double>(worker.fairQueueStale.load()))},
        {"fairQueueOverflow", makeNumber(env, static_cast<double>(worker.fairQueueOverflow.load()))},
        {"transportQueueDepth", makeNumber(env, static_cast<double>(worker.transportQueueDatagrams.load()))},
    };
    napi_value object;
    check(napi_create_object(env, &object), "Failed to create napi object");
    for (const auto& [name, value] : fields) {
      check(napi_set_named_property(env, object, name, value), "Failed to set a statistics field");
    }
    return object;
  });
}

// mac(handle) -> "52:54:..." as registered.
napi_value mac(napi_env env, napi_callback_info info) {
  return linkMethod<1>(env, info, [&](LinkCore& core, auto&) -> napi_value {
    return makeString(env, formatMac(core.mac));
  });
}

napi_value registerModule(napi_env env, napi_value exports) {
  return guardCallback(env, [&]() -> napi_value {
    const std::pair<const char*, napi_callback> functions[] = {
        {"open", open}, {"send", send}, {"close", close}, {"keepAlive", keepAlive}, {"stats", stats}, {"mac", mac}, {"takeLogs", takeLogs},
    };
    for (const auto& [name, callback] : functions) {
      napi_value function;
      check(napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function),
            "Failed to create a function");
      check(napi_set_named_property(env, exports, name, function), "Failed to register an export");
    }
    return exports;
  });
}

}  // namespace
}  // namespace tolvane::napi

// Node looks this symbol up by its exact name when it loads the add-on, hence the C linkage and
// the export.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return tolvane::napi::registerModule(env, exports);
}
