#pragma once
// The client endpoint each connection attempt dials from.
#include <asio/any_io_executor.hpp>
#include <memory>
#include <system_error>
#include <variant>

#include "transport/webtransport.h"
#include "worker/cert_hash.h"

namespace tolvane::worker {

inline constexpr std::chrono::seconds kKeepAliveInterval{10};

// Dual-stack [::]:0, the pinned digest or trusted roots, 10 s keep-alive,
// the "order" extension asked for unless `order` is false; everything else
// at the transport's defaults.
transport::ClientConfig makeClientConfig(const ServerCertHash& pinned, bool order = true);
// The same with any of several digests pinned (none: trusted roots).
transport::ClientConfig makeClientConfig(const PinnedDigests& pinned, bool order = true);

// A fresh endpoint (its own socket) for one attempt, or the OS error.
std::variant<std::shared_ptr<transport::ClientEndpoint>, std::error_code> provisionEndpoint(
    transport::ClientTransport& transport, const asio::any_io_executor& executor, const ServerCertHash& pinned,
    bool order = true);
std::variant<std::shared_ptr<transport::ClientEndpoint>, std::error_code> provisionEndpoint(
    transport::ClientTransport& transport, const asio::any_io_executor& executor, const PinnedDigests& pinned,
    bool order = true);

}  // namespace tolvane::worker
