#pragma once
// A ClientTransport whose every attempt follows a script.
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "support/fake_session.h"
#include "transport/webtransport.h"

namespace tolvane::testing {

// What one attempt meets. Missing steps succeed.
struct AttemptScript {
  std::optional<std::error_code> provisionError;
  std::optional<std::string> connectError;
  std::optional<transport::SendError> registerError;
  // Runs on the worker's executor when the connect succeeds, before the
  // connect returns; may script the session (deliver, end, ...).
  std::function<void(FakeSession&)> onSession;
  // Runs when the connect starts.
  std::function<void()> onConnect;
  // The relay does not answer: the connect fails only after this long.
  std::optional<std::chrono::steady_clock::duration> connectHangsFor;

  static AttemptScript provisionFails(std::error_code error) {
    AttemptScript a;
    a.provisionError = error;
    return a;
  }
  static AttemptScript connectFails(std::string description) {
    AttemptScript a;
    a.connectError = std::move(description);
    return a;
  }
  static AttemptScript connectHangs(std::chrono::steady_clock::duration duration) {
    AttemptScript a;
    a.connectHangsFor = duration;
    return a;
  }
  static AttemptScript registerFails(transport::SendError error) {
    AttemptScript a;
    a.registerError = error;
    return a;
  }
  static AttemptScript session(std::function<void(FakeSession&)> onSession) {
    AttemptScript a;
    a.onSession = std::move(onSession);
    return a;
  }
};

class FakeTransport final : public transport::ClientTransport {
 public:
  std::deque<AttemptScript> script;
  // Once the script is used up: every connect fails with this.
  std::string fallbackConnectError = "no route to host";

  std::vector<transport::ClientConfig> configs;
  std::vector<std::string> connectedUrls;
  // Connects that ran to their end (not abandoned with their runtime).
  int connectsFinished = 0;
  // Weak, so that recording an object does not keep it alive: expired() tells a test whether the
  // worker has let go of it. Indexes need not match those of configs, because an attempt that
  // fails to provision or connect adds nothing to the later lists.
  std::vector<std::weak_ptr<transport::ClientEndpoint>> endpoints;
  std::vector<std::weak_ptr<FakeSession>> sessions;
  // What each session sent, kept after the session is gone.
  std::vector<std::shared_ptr<std::vector<Bytes>>> transcripts;

  std::variant<std::shared_ptr<transport::ClientEndpoint>, std::error_code> createClientEndpoint(
      asio::any_io_executor executor, const transport::ClientConfig& config) override {
    configs.push_back(config);
    AttemptScript attempt;
    if (!script.empty()) {
      attempt = std::move(script.front());
      script.pop_front();
    } else {
      attempt.connectError = fallbackConnectError;
    }
    if (attempt.provisionError) return *attempt.provisionError;
    auto endpoint = std::make_shared<Endpoint>(*this, std::move(executor), std::move(attempt));
    endpoints.push_back(endpoint);
    return endpoint;
  }

 private:
  class Endpoint final : public transport::ClientEndpoint {
   public:
    Endpoint(FakeTransport& owner, asio::any_io_executor executor, AttemptScript attempt)
        : owner_(owner), executor_(std::move(executor)), attempt_(std::move(attempt)) {}
    asio::ip::udp::endpoint localEndpoint() const override { return {}; }
    asio::awaitable<std::variant<std::shared_ptr<transport::DatagramSession>, transport::ConnectFailed>> connect(
        std::string url) override {
      owner_.connectedUrls.push_back(url);
      if (attempt_.onConnect) attempt_.onConnect();
      if (attempt_.connectHangsFor) {
        asio::steady_timer silence(executor_, *attempt_.connectHangsFor);
        co_await silence.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        ++owner_.connectsFinished;
        co_return transport::ConnectFailed{"handshake timed out"};
      }
      ++owner_.connectsFinished;
      if (attempt_.connectError) co_return transport::ConnectFailed{*attempt_.connectError};
      auto session = std::make_shared<FakeSession>(executor_);
      session->transcript = owner_.transcripts.emplace_back(std::make_shared<std::vector<Bytes>>());
      if (auto error = attempt_.registerError) {
        session->failSend = [error](ByteView) { return error; };
      }
      if (attempt_.onSession) attempt_.onSession(*session);
      owner_.sessions.push_back(session);
      co_return std::shared_ptr<transport::DatagramSession>(session);
    }

   private:
    FakeTransport& owner_;
    asio::any_io_executor executor_;
    AttemptScript attempt_;
  };
};

}  // namespace tolvane::testing
