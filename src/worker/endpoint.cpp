#include "worker/endpoint.h"

namespace tolvane::worker {

transport::ClientConfig makeClientConfig(const PinnedDigests& pinned, std::chrono::milliseconds repairDeadline) {
  transport::ClientConfig config;
  config.localAddress = asio::ip::address_v6::any();
  config.localPort = 0;
  config.ipv6Only = false;  // one socket reaches IPv4 relays too
  if (!pinned.empty()) {
    config.verification = transport::CertificateVerification::HashPinned;
    config.pinnedDigests = pinned;
  } else {
    config.verification = transport::CertificateVerification::RootsVerified;
  }
  config.keepAliveInterval = kKeepAliveInterval;
  config.repair.deadline = repairDeadline;
  return config;
}

transport::ClientConfig makeClientConfig(const ServerCertHash& pinned) {
  return makeClientConfig(pinned ? PinnedDigests{*pinned} : PinnedDigests{});
}

std::variant<std::shared_ptr<transport::ClientEndpoint>, std::error_code> provisionEndpoint(
    transport::ClientTransport& transport, const asio::any_io_executor& executor, const PinnedDigests& pinned,
    std::chrono::milliseconds repairDeadline) {
  return transport.createClientEndpoint(executor, makeClientConfig(pinned, repairDeadline));
}

std::variant<std::shared_ptr<transport::ClientEndpoint>, std::error_code> provisionEndpoint(
    transport::ClientTransport& transport, const asio::any_io_executor& executor, const ServerCertHash& pinned) {
  return transport.createClientEndpoint(executor, makeClientConfig(pinned));
}

}  // namespace tolvane::worker
