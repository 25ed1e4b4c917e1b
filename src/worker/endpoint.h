#pragma once
// The client endpoint each connection attempt dials from.
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <system_error>
#include <variant>

#include "transport/webtransport.h"
#include "worker/cert_hash.h"

namespace tolvane::worker {

inline constexpr std::chrono::seconds kKeepAliveInterval{10};

// What a link asks of its connections besides the pinned digests.
struct ConnectionChoices {
  std::chrono::milliseconds repairDeadline{0};  // lost datagrams repaired within it; zero: the transport's default
  bool order = true;                            // ask the relay for the "order" extension
};

// Dual-stack [::]:0, the pinned digest or trusted roots, 10 s keep-alive and
// the choices; everything else at the transport's defaults.
transport::ClientConfig makeClientConfig(const ServerCertHash& pinned, ConnectionChoices choices = {});
// The same with any of several digests pinned (none: trusted roots).
transport::ClientConfig makeClientConfig(const PinnedDigests& pinned, ConnectionChoices choices = {});

// A fresh endpoint (its own socket) for one attempt, or the OS error.
std::variant<std::shared_ptr<transport::ClientEndpoint>, std::error_code> provisionEndpoint(
    transport::ClientTransport& transport, const asio::any_io_executor& executor, const ServerCertHash& pinned,
    ConnectionChoices choices = {});
std::variant<std::shared_ptr<transport::ClientEndpoint>, std::error_code> provisionEndpoint(
    transport::ClientTransport& transport, const asio::any_io_executor& executor, const PinnedDigests& pinned,
    ConnectionChoices choices = {});

}  // namespace tolvane::worker
