#pragma once
// Real QUIC on loopback under a clock the test moves: a connection's
// timers fire when the test advances the clock, not with the wall clock.
#include <chrono>
#include <functional>
#include <memory>

#include "quic_fixture.h"
#include "simulated_clock.h"

namespace tolvane::transport::quic::testing {

class SimulatedTimeFixture : public QuicLoopbackTest {
 protected:
  // Moves the clock from deadline to deadline, running what comes due,
  // until `done` holds or `limit` of simulated time has passed.
  bool runSimulatedUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    return quic::testing::runSimulatedUntil(io_, *clock_, done, limit);
  }

  // Runs what is ready without moving the clock.
  void drain() {
    while (io_.poll() > 0) {
    }
  }

  // A client whose packets pass through a proxy that forwards everything
  // until the test darkens or delays a direction.
  struct ProxiedClient {
    ProxiedClient(SimulatedTimeFixture& test, const tls::GeneratedCertificate& certificate,
                  const TransportSettings& settings)
        : proxy(test.io_, test.server_->localEndpoint(), 1 << 30, 0),
          client(test.connect(test.pinned(certificate), settings, {asio::ip::address_v6::any(), 0}, false,
                              proxy.endpoint())) {}
    LossyProxy proxy;
    TestClient client;
  };

  // Starts the server and connects a client to it through the proxy, both
  // with `settings`; the handshake is still to run.
  ProxiedClient connectThroughProxy(const tls::GeneratedCertificate& certificate, const TransportSettings& settings) {
    startServer(certificate, settings);
    return ProxiedClient(*this, certificate, settings);
  }

  std::shared_ptr<SimulatedClock> clock_ = std::make_shared<SimulatedClock>();
};

}  // namespace tolvane::transport::quic::testing
