#include "napi_bindings/link_end.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "common/logging.h"
#include "common/scope_exit.h"
#include "common/url_redaction.h"
#include "napi_bindings/mac_address.h"
#include "protocol/chunking.h"

namespace tolvane::napi {
namespace {

template <typename... Args>
void logError(LinkEnd& end, fmt::format_string<Args...> format, Args&&... args) {
  if (!end.divertErrors) {
    logging::client().error(format, std::forward<Args>(args)...);
    return;
  }
  // Only for this one record: the JavaScript thread has no diversion of
  // its own, and may serve many links.
  logging::divertThisThread(
      [&end](spdlog::level::level_enum, std::string_view message) { return end.divertErrors(message); });
  const ScopeExit restore([] { logging::divertThisThread({}); });
  logging::client().error(format, std::forward<Args>(args)...);
}

}  // namespace

WorkerLaunch openLinkEnd(LinkEnd& end, std::string url, std::optional<std::string> certHash,
                         std::optional<MacAddress> givenMac) {
  logging::installFromEnvironment();
  // Relay URLs often carry access tokens; the worker logs them the same way.
  logging::client().info("[WebTransport] Creating client for URL: {}", redactUrl(url));
  const MacAddress mac =
      givenMac ? *givenMac
               : deriveMac(url, std::chrono::system_clock::now(), static_cast<std::uint32_t>(::getpid()));

  auto [outboundSender, outboundReceiver] = makeChannel<Bytes>();
  auto [inboundSender, inboundReceiver] = makeChannel<Bytes>();
  end.outbound = std::move(outboundSender);
  end.inbound = std::move(inboundReceiver);
  end.shared = std::make_shared<ClientShared>();
  end.mac = mac;
  return WorkerLaunch{
      .outbound = std::move(outboundReceiver),
      .inbound = std::move(inboundSender),
      .url = std::move(url),
      .certHash = std::move(certHash),
      .shared = end.shared,
      .mac = mac,
      // The polled client's defaults; the event-driven link sets its own.
      .events = nullptr,
      .retry = true,
      .stopAtOnce = false,
  };
}

bool queueFrame(LinkEnd& end, ByteView frame) {
  if (frame.size() > protocol::kMaxFrameSize) {
    // The one-byte chunk index and count cannot describe it.
    logError(end, "[WebTransport] Frame of {} bytes is too large to send (at most {} bytes)", frame.size(),
             protocol::kMaxFrameSize);
    return false;
  }
  std::unique_lock<std::mutex> lock;
  try {
    lock = std::unique_lock(end.chunkCounterMutex);
  } catch (const std::system_error& error) {
    logError(end, "[WebTransport] Failed to lock chunk counter: {}", error.what());
    return false;
  }
  // The queue refuses once the worker has ended, and while it already holds
  // a full backlog.
  return end.outbound.sendAll(protocol::splitFrame(frame, end.chunkCounter), kMaxQueuedOutbound) ==
         OutboundSender::Batch::Queued;
}

void requestStop(LinkEnd& end) {
  end.shared->shutdownRequested.exchange(true);
  end.outbound.wake();
}

}  // namespace tolvane::napi
