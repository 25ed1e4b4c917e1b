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

// Dual-stack [::]:0, the pinned digest or trusted roots, 10 s keep-alive;
// everything else at the transport's defaults.
transport::ClientConfig makeClientConfig(const ServerCertHash& pinned);
// The same with any of several digests pinned (none: trusted roots), and
// lost datagrams repaired within `repairDeadline` (zero: the transport's
// default).
transport::ClientConfig makeClientConfig(const PinnedDigests& pinned,
                                         std::chrono::milliseconds repairDeadline = std::chrono::milliseconds(0));

// A fresh endpoint (its own socket) for one attempt, or the OS error.
std::variant<std::shared_ptr<transport::ClientEndpoint>, std::error_code> provisionEndpoint(
    transport::ClientTransport& transport, const asio::any_io_executor& executor, const ServerCertHash& pinned);
std::variant<std::shared_ptr<transport::ClientEndpoint>, std::error_code> provisionEndpoint(
    transport::ClientTransport& transport, const asio::any_io_executor& executor, const PinnedDigests& pinned,
    std::chrono::milliseconds repairDeadline = std::chrono::milliseconds(0));

}  // namespace tolvane::worker
