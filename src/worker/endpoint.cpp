#include "worker/endpoint.h"

#include "protocol/ordered_datagram.h"

namespace tolvane::worker {

transport::ClientConfig makeClientConfig(const PinnedDigests& pinned, ConnectionChoices choices) {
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
  config.repair.deadline = choices.repairDeadline;
  if (choices.order) config.extensions.emplace_back(protocol::kOrderExtension);
  return config;
}

transport::ClientConfig makeClientConfig(const ServerCertHash& pinned, ConnectionChoices choices) {
  return makeClientConfig(pinned ? PinnedDigests{*pinned} : PinnedDigests{}, choices);
}

std::variant<std::shared_ptr<transport::ClientEndpoint>, std::error_code> provisionEndpoint(
    transport::ClientTransport& transport, const asio::any_io_executor& executor, const PinnedDigests& pinned,
    ConnectionChoices choices) {
  return transport.createClientEndpoint(executor, makeClientConfig(pinned, choices));
}

std::variant<std::shared_ptr<transport::ClientEndpoint>, std::error_code> provisionEndpoint(
    transport::ClientTransport& transport, const asio::any_io_executor& executor, const ServerCertHash& pinned,
    ConnectionChoices choices) {
  return transport.createClientEndpoint(executor, makeClientConfig(pinned, choices));
}

}  // namespace tolvane::worker
