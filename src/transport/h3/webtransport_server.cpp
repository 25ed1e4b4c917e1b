// listenWebTransport(): QUIC server endpoint + the HTTP/3 server side.
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>

#include "common/wake_event.h"
#include "transport/h3/h3_connection.h"
#include "transport/quic/quic_clock.h"
#include "transport/quic/quic_endpoint.h"
#include "transport/webtransport.h"

namespace tolvane::transport {

namespace {

// Established sessions nobody has accepted yet; newer ones are refused beyond.
constexpr std::size_t kMaxPendingSessions = 1024;

// Where the HTTP/3 side hands established sessions to the coroutines in accept(). It has no lock,
// so pushes, accepts and the server's destructor must not run at once on different threads; each
// executor gets its own queue.
struct AcceptQueue {
  explicit AcceptQueue(asio::any_io_executor executor) : wakeup(std::move(executor)) {}
  std::deque<std::shared_ptr<ServerSession>> ready;
  WakeEvent wakeup;
  bool closed = false;  // the endpoint is gone: pending accepts return nullptr
};

class WebTransportServer final : public ServerEndpoint {
 public:
  WebTransportServer(std::shared_ptr<AcceptQueue> queue, std::shared_ptr<quic::QuicServerEndpoint> endpoint,
                     std::shared_ptr<ServerCounters> counters)
      : queue_(std::move(queue)), endpoint_(std::move(endpoint)), counters_(std::move(counters)) {}
  // closed must be set before the wake: a woken accept() tests it first and returns nullptr, where
  // otherwise it would find the queue empty and wait again.
  ~WebTransportServer() override {
    queue_->closed = true;
    queue_->ready.clear();
    queue_->wakeup.wakeAll();
  }

  asio::ip::udp::endpoint localEndpoint() const override { return endpoint_->localEndpoint(); }
  std::optional<std::string> replaceCredentials(const ServerCredentials& credentials) override {
    return endpoint_->replaceCredentials(credentials);
  }
  const ServerCounters& counters() const override { return *counters_; }
  std::vector<FormerPeer> livePeers(std::size_t limit) const override { return endpoint_->livePeers(limit); }
  std::size_t resetFormerPeers(const std::vector<FormerPeer>& peers) override {
    return endpoint_->resetFormerPeers(peers);
  }

  asio::awaitable<std::shared_ptr<ServerSession>> accept() override {
    // The queue, not `this`: an accept may still be pending when the endpoint is released.
    std::shared_ptr<AcceptQueue> queue = queue_;
    for (;;) {
      if (queue->closed) co_return nullptr;
      // Sessions can end while they wait here. With two ended ones ahead of a live one, a single
      // call pops all three and returns the third.
      while (!queue->ready.empty()) {
        auto session = std::move(queue->ready.front());
        queue->ready.pop_front();
        if (!session->ended()) co_return session;
      }
      // A wake may rouse several accepts for one session; the first to run takes it and the others
      // come back here to wait.
      co_await queue->wakeup.wait();
      // Tested before the queue is looked at again, so a cancelled accept returns nullptr and
      // leaves a newly arrived session to another caller.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return nullptr;
    }
  }

 private:
  std::shared_ptr<AcceptQueue> queue_;
  std::shared_ptr<quic::QuicServerEndpoint> endpoint_;
  std::shared_ptr<ServerCounters> counters_;
};

}  // namespace

std::variant<std::shared_ptr<ServerEndpoint>, std::error_code> listenWebTransport(asio::any_io_executor executor,
                                                                                  const ServerConfig& config) {
  // One executor makes a group of one, so its endpoint is at the front.
  auto opened = listenWebTransportThreads({std::move(executor)}, config);
  if (auto* error = std::get_if<std::error_code>(&opened)) return *error;
  return std::move(std::get<ServerThreads>(opened).endpoints.front());
}

std::variant<ServerThreads, std::error_code> listenWebTransportThreads(std::vector<asio::any_io_executor> executors,
                                                                       const ServerConfig& config) {
  quic::TransportSettings settings;
  settings.idleTimeout = config.idleTimeout;
  settings.repair = config.repair;  // counted per thread (see openGroup)
  settings.clock = config.connectionClock;
  quic::ServerTlsOptions tls;
  tls.credentials = config.credentials;
  std::vector<quic::ServerThread> threads;
  std::vector<std::shared_ptr<AcceptQueue>> queues;
  std::vector<std::shared_ptr<ServerCounters>> counters;
  for (const auto& executor : executors) {
    auto queue = std::make_shared<AcceptQueue>(executor);
    auto threadCounters = std::make_shared<ServerCounters>();
    std::weak_ptr<AcceptQueue> weakQueue = queue;
    auto accept = [executor, weakQueue, policy = config.connectPolicy, extensions = config.extensions, threadCounters](
                      std::shared_ptr<quic::QuicConnection> connection)
        -> std::shared_ptr<quic::QuicConnectionHandler> {
      h3::H3Options options;
      options.isServer = true;
      options.connectPolicy = policy;
      options.counters = threadCounters;
      options.extensions = extensions;
      auto h3 = std::make_shared<h3::H3Connection>(executor, options);
      h3->attach(connection.get());
      h3->onSession = [weakQueue](std::shared_ptr<h3::H3Session> session) {
        auto queue = weakQueue.lock();
        if (!queue || queue->closed || queue->ready.size() >= kMaxPendingSessions) return;  // released: the session is closed
        queue->ready.push_back(std::move(session));
        queue->wakeup.wakeAll();
      };
      return h3;
    };
    threads.push_back(quic::ServerThread{executor, std::move(accept), threadCounters});
    queues.push_back(std::move(queue));
    counters.push_back(std::move(threadCounters));
  }
  quic::ServerProtection protection;
  protection.retryAboveHandshakes = config.retryAboveHandshakes;
  protection.handshakesPerAddressPerSecond = config.handshakesPerAddressPerSecond;
  protection.connectionsPerThread = config.connectionsPerThread;
  if (auto clock = config.connectionClock) {
    protection.clock = [clock] {
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(clock->now()));
    };
  }
  auto opened = quic::QuicServerEndpoint::openGroup(std::move(threads), config.listen, tls, settings,
                                                    config.maxConnections, std::move(protection));
  if (auto* error = std::get_if<std::error_code>(&opened)) return *error;
  auto& group = std::get<quic::ServerEndpointGroup>(opened);
  ServerThreads result;
  result.steeredByKernel = group.steeredByKernel;
  result.receiveBufferWanted = group.bufferSizes.receiveWanted;
  result.receiveBufferGranted = group.bufferSizes.receiveGranted;
  result.sendBufferWanted = group.bufferSizes.sendWanted;
  result.sendBufferGranted = group.bufferSizes.sendGranted;
  for (std::size_t i = 0; i < group.endpoints.size(); ++i) {
    result.endpoints.push_back(
        std::make_shared<WebTransportServer>(std::move(queues[i]), std::move(group.endpoints[i]), std::move(counters[i])));
  }
  return result;
}

}  // namespace tolvane::transport
