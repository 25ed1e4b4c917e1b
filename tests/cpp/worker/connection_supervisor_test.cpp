#include "worker/connection_supervisor.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "protocol/datagram.h"
#include "protocol/log_capture.h"
#include "support/bytes.h"
#include "worker/fake_transport.h"
#include "worker/launch_queues.h"

namespace tolvane::worker {
namespace {

using namespace std::chrono_literals;
using testing::AttemptScript;
using testing::FakeSession;
using testing::LogCapture;
using testing::LogRecord;

constexpr std::string_view kUrl = "https://relay.example:4433/link";
constexpr MacAddress kMac{0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF};

std::vector<std::string> messagesOf(const std::vector<LogRecord>& records, spdlog::level::level_enum atLeast) {
  std::vector<std::string> out;
  for (auto& record : records) {
    if (record.level >= atLeast) out.push_back(record.message);
  }
  return out;
}

std::vector<Bytes> withoutHeartbeats(std::vector<Bytes> all) {
  std::erase(all, protocol::encodeHeartbeat());
  return all;
}

using testing::controlDatagram;

// One worker: its queues, shared record and fake transport, run on a test
// io_context with back-off "seconds" of one millisecond.
class SupervisorTest : public ::testing::Test, protected testing::ClientLaunch {
 protected:
  SupervisorTest() : ClientLaunch(std::string(kUrl)) { launch.mac = kMac; }

  // Runs the supervisor to completion; false if it had not finished in 10 s.
  bool runSupervisor(SupervisorTiming timing = {1ms, 1h}) {
    // The supervisor outlives the context, which may still hold its frames.
    ConnectionSupervisor supervisor(std::move(launch), transport, timing);
    asio::io_context io{1};
    bool finished = false;
    asio::co_spawn(io, supervisor.run(), [&](std::exception_ptr failure) {
      if (supervisor.leftWorkBehind()) io.stop();  // as the worker's runtime does
      if (failure) std::rethrow_exception(failure);
      finished = true;
    });
    running = &io;
    io.run_for(10s);
    running = nullptr;
    return finished;
  }

  // As close() does: the flag, then a wake-up through the outbound queue.
  // Posted twice, so that it lands once the supervisor is waiting.
  void requestShutdownSoon() {
    asio::post(*running, [this] {
      asio::post(*running, [this] {
        shared->shutdownRequested.exchange(true);
        outboundTx.wake();
      });
    });
  }

  asio::io_context* running = nullptr;

  LogCapture logs;
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
};

TEST_F(SupervisorTest, FailedConnectsBackOffTwoFourEightSixteenThenThirty) {
  // Seven failed attempts; the request made during the seventh ends the worker.
  for (int i = 0; i < 6; ++i) transport->script.push_back(AttemptScript::connectFails("no route to host"));
  auto last = AttemptScript::connectFails("no route to host");
  last.onConnect = [this] { shared->shutdownRequested.exchange(true); };
  transport->script.push_back(last);

  ASSERT_TRUE(runSupervisor());
  std::vector<std::string> expected{"[WebTransport] Starting connection to https://relay.example:4433/link...",
                                    "[WebTransport] Connecting to https://relay.example:4433/link...",
                                    "[WebTransport] Connection failed: no route to host"};
  for (auto [attempt, delay] : std::vector<std::pair<int, int>>{{2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}}) {
    expected.push_back(fmt::format("[WebTransport] Reconnection attempt {} (delay was {}s)...", attempt, delay));
    expected.push_back("[WebTransport] Connecting to https://relay.example:4433/link...");
    expected.push_back("[WebTransport] Connection failed: no route to host");
  }
  expected.push_back("[WebTransport] Shutdown requested, exiting");
  EXPECT_EQ(logs.messages(), expected);
  EXPECT_EQ(shared->connectionAttempts.load(), 7u);
  EXPECT_EQ(transport->configs.size(), 7u) << "a new endpoint for every attempt";
  EXPECT_EQ(logs.records()[2].level, spdlog::level::err);
}

TEST_F(SupervisorTest, SuccessfulConnectResetsTheDelay) {
  for (int i = 0; i < 3; ++i) transport->script.push_back(AttemptScript::connectFails("refused"));
  transport->script.push_back(AttemptScript::session([](FakeSession& s) { s.end("closed by peer"); }));
  auto last = AttemptScript::connectFails("refused");
  last.onConnect = [this] { shared->shutdownRequested.exchange(true); };
  transport->script.push_back(last);

  ASSERT_TRUE(runSupervisor());
  const auto messages = logs.messages();
  auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
  EXPECT_TRUE(has("[WebTransport] Reconnection attempt 4 (delay was 8s)..."));
  EXPECT_TRUE(has("[WebTransport] Connection lost: closed by peer"));
  EXPECT_TRUE(has("[WebTransport] Scheduling reconnection in 2s..."));
  EXPECT_TRUE(has("[WebTransport] Reconnection attempt 5 (delay was 2s)..."));
}

TEST_F(SupervisorTest, FramesQueuedBeforeTheSessionFollowRegister) {
  const Bytes early{0x01, 'e', 'a', 'r', 'l', 'y'};
  outboundTx.send(early);
  // The JavaScript object is collected while the connect is under way.
  transport->script.push_back(AttemptScript::session([this](FakeSession&) { outboundTx.release(); }));

  ASSERT_TRUE(runSupervisor());
  ASSERT_EQ(transport->transcripts.size(), 1u);
  EXPECT_EQ(withoutHeartbeats(*transport->transcripts[0]), (std::vector<Bytes>{protocol::encodeRegister(kMac), early}));
  EXPECT_TRUE(transport->sessions[0].expired()) << "released when the worker ends";
  EXPECT_TRUE(logs.contains(testing::warn("[WebTransport] TX channel disconnected")));
  EXPECT_EQ(shared->connectionAttempts.load(), 1u);
}

TEST_F(SupervisorTest, FlagsFollowThePhases) {
  struct Seen {
    bool registered, connected;
  };
  std::vector<Seen> atConnect, atScheduling;
  std::optional<Ipv4Address> ipAtSecondConnect;

  auto first = AttemptScript::session([](FakeSession& s) {
    s.deliver(controlDatagram(R"({"type":"Assigned","ip":[10,0,0,2]})"));
    s.end("idle timeout");
  });
  first.onConnect = [&] { atConnect.push_back({shared->registered.load(), shared->connected.load()}); };
  auto second = AttemptScript::connectFails("refused");
  second.onConnect = [&] {
    atConnect.push_back({shared->registered.load(), shared->connected.load()});
    ipAtSecondConnect = shared->loadAssignedIp();
    shared->shutdownRequested.exchange(true);
  };
  transport->script.push_back(first);
  transport->script.push_back(second);
  logs.onRecord([&](const LogRecord& record) {
    if (record.message.starts_with("[WebTransport] Scheduling reconnection")) {
      atScheduling.push_back({shared->registered.load(), shared->connected.load()});
    }
  });

  ASSERT_TRUE(runSupervisor());
  ASSERT_EQ(atConnect.size(), 2u);
  EXPECT_FALSE(atConnect[0].registered);
  EXPECT_FALSE(atConnect[0].connected);
  ASSERT_EQ(atScheduling.size(), 1u);
  EXPECT_TRUE(atScheduling[0].registered) << "kept through the back-off";
  EXPECT_FALSE(atScheduling[0].connected);
  EXPECT_FALSE(atConnect[1].registered);
  EXPECT_FALSE(atConnect[1].connected);
  EXPECT_EQ(ipAtSecondConnect, (Ipv4Address{10, 0, 0, 2})) << "the address outlives the session";

  ASSERT_EQ(transport->sessions.size(), 1u);
  EXPECT_EQ(transport->connectedUrls.size(), 2u);
}

TEST_F(SupervisorTest, EverySessionStartsWithRegister) {
  transport->script.push_back(AttemptScript::session([](FakeSession& s) { s.end("gone"); }));
  transport->script.push_back(AttemptScript::session([this](FakeSession&) { shared->shutdownRequested.exchange(true); }));

  ASSERT_TRUE(runSupervisor());
  ASSERT_EQ(transport->transcripts.size(), 2u);
  for (const auto& transcript : transport->transcripts) {
    ASSERT_FALSE(transcript->empty());
    EXPECT_EQ(transcript->front(), protocol::encodeRegister(kMac));
    EXPECT_EQ(std::count(transcript->begin(), transcript->end(), protocol::encodeRegister(kMac)), 1);
  }
  EXPECT_TRUE(logs.contains(testing::info("[WebTransport] Scheduling reconnection in 2s...")));
  EXPECT_TRUE(logs.contains(testing::info("[WebTransport] Shutdown requested during connection")));
}

TEST_F(SupervisorTest, SilentRelayGetsTheSameRegisterAgainAndAFailedRepeatLosesTheSession) {
  const Bytes registration = protocol::encodeRegister(kMac);
  // The relay never answers; the third Register cannot be sent.
  transport->script.push_back(AttemptScript::session([registration](FakeSession& s) {
    s.failSend = [registration, registers = 0](ByteView payload) mutable -> std::optional<transport::SendError> {
      if (Bytes(payload.begin(), payload.end()) == registration && ++registers == 3) {
        return transport::SendError::NotConnected;
      }
      return std::nullopt;
    };
  }));
  auto last = AttemptScript::connectFails("refused");
  last.onConnect = [this] { shared->shutdownRequested.exchange(true); };
  transport->script.push_back(last);

  ASSERT_TRUE(runSupervisor({.backOffUnit = 1ms, .heartbeatPeriod = 1h, .registerRetryUnit = 1ms}));
  ASSERT_EQ(transport->transcripts.size(), 1u);
  EXPECT_EQ(withoutHeartbeats(*transport->transcripts[0]), (std::vector<Bytes>{registration, registration}));
  EXPECT_TRUE(logs.contains(testing::error("[WebTransport] Failed to send registration: not connected")));
  EXPECT_TRUE(logs.contains(testing::info("[WebTransport] Scheduling reconnection in 2s...")));
  EXPECT_TRUE(logs.contains(testing::info("[WebTransport] Reconnection attempt 2 (delay was 2s)...")));
}

TEST_F(SupervisorTest, FailedRegisterClearsConnectedAndWaitsTwoSeconds) {
  std::vector<bool> connectedAtSecondConnect;
  transport->script.push_back(AttemptScript::registerFails(transport::SendError::TooLarge));
  auto last = AttemptScript::connectFails("refused");
  last.onConnect = [&] {
    connectedAtSecondConnect.push_back(shared->connected.load());
    shared->shutdownRequested.exchange(true);
  };
  transport->script.push_back(last);

  ASSERT_TRUE(runSupervisor());
  EXPECT_TRUE(logs.contains(testing::error("[WebTransport] Failed to send registration: datagram payload too large")));
  EXPECT_TRUE(logs.contains(testing::info("[WebTransport] Reconnection attempt 2 (delay was 2s)...")));
  EXPECT_FALSE(logs.contains(testing::info("[WebTransport] Scheduling reconnection in 2s...")));
  EXPECT_EQ(connectedAtSecondConnect, std::vector<bool>{false});
  EXPECT_FALSE(shared->connected.load());
}

TEST_F(SupervisorTest, FailedProvisioningBacksOffWithoutDialing) {
  const auto error = std::make_error_code(std::errc::address_family_not_supported);
  transport->script.push_back(AttemptScript::provisionFails(error));
  auto last = AttemptScript::connectFails("refused");
  last.onConnect = [&] { shared->shutdownRequested.exchange(true); };
  transport->script.push_back(last);

  ASSERT_TRUE(runSupervisor());
  const auto messages = messagesOf(logs.records(), spdlog::level::info);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[1], "[WebTransport] Failed to provision endpoint: " + error.message());
  EXPECT_EQ(messages[2], "[WebTransport] Reconnection attempt 2 (delay was 2s)...");
  EXPECT_EQ(transport->connectedUrls.size(), 1u);
}

TEST_F(SupervisorTest, LostSessionIsReleasedOnlyAfterTheWaitAndBeforeTheNextAttempt) {
  std::vector<bool> firstSessionAliveAtScheduling;
  std::vector<bool> firstSessionAliveAtNextProvision;
  transport->script.push_back(AttemptScript::session([](FakeSession& s) { s.end("reset"); }));
  auto last = AttemptScript::connectFails("refused");
  last.onConnect = [&] {
    firstSessionAliveAtNextProvision.push_back(!transport->sessions[0].expired());
    firstSessionAliveAtNextProvision.push_back(!transport->endpoints[0].expired());
    shared->shutdownRequested.exchange(true);
  };
  transport->script.push_back(last);
  logs.onRecord([&](const LogRecord& record) {
    if (record.message.starts_with("[WebTransport] Scheduling reconnection")) {
      firstSessionAliveAtScheduling.push_back(!transport->sessions[0].expired());
    }
  });

  ASSERT_TRUE(runSupervisor());
  EXPECT_EQ(firstSessionAliveAtScheduling, std::vector<bool>{true});
  EXPECT_EQ(firstSessionAliveAtNextProvision, (std::vector<bool>{false, false}));
}

TEST_F(SupervisorTest, UnusableHashEndsBeforeAnyAttempt) {
  launch.certHash = "abc";
  ASSERT_TRUE(runSupervisor());
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[WebTransport] Using certificate hash: abc",
                                                       "[WebTransport] Invalid hex hash: Odd number of digits"}));
  EXPECT_EQ(shared->connectionAttempts.load(), 0u);
  EXPECT_TRUE(transport->configs.empty());
  EXPECT_FALSE(outboundTx.receiverAlive()) << "send() must report false now";
}

TEST_F(SupervisorTest, PinnedHashReachesEveryAttempt) {
  launch.certHash = std::string(64, 'a');
  transport->script.push_back(AttemptScript::connectFails("refused"));
  auto last = AttemptScript::connectFails("refused");
  last.onConnect = [&] { shared->shutdownRequested.exchange(true); };
  transport->script.push_back(last);
  ASSERT_TRUE(runSupervisor());
  ASSERT_EQ(transport->configs.size(), 2u);
  for (auto& config : transport->configs) {
    EXPECT_EQ(config.verification, transport::CertificateVerification::HashPinned);
    ASSERT_EQ(config.pinnedDigests.size(), 1u);
    EXPECT_EQ(config.pinnedDigests[0][0], 0xAA);
  }
}

// The link's repair deadline reaches every attempt's transport.
TEST_F(SupervisorTest, RepairDeadlineReachesEveryAttempt) {
  launch.repairDeadline = std::chrono::milliseconds(250);
  transport->script.push_back(AttemptScript::connectFails("refused"));
  auto last = AttemptScript::connectFails("refused");
  last.onConnect = [&] { shared->shutdownRequested.exchange(true); };
  transport->script.push_back(last);
  ASSERT_TRUE(runSupervisor());
  ASSERT_EQ(transport->configs.size(), 2u);
  for (auto& config : transport->configs) EXPECT_EQ(config.repair.deadline, std::chrono::milliseconds(250));
}

TEST_F(SupervisorTest, ShutdownBeforeTheFirstAttemptMakesNone) {
  shared->shutdownRequested.exchange(true);
  ASSERT_TRUE(runSupervisor());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"[WebTransport] Shutdown requested, exiting"});
  EXPECT_EQ(shared->connectionAttempts.load(), 0u);
  EXPECT_TRUE(transport->configs.empty());
}

TEST_F(SupervisorTest, ShutdownDuringConnectStillRegistersThenStopsInTheSession) {
  auto attempt = AttemptScript::session({});
  attempt.onConnect = [&] { shared->shutdownRequested.exchange(true); };
  transport->script.push_back(attempt);
  ASSERT_TRUE(runSupervisor());
  EXPECT_TRUE(logs.contains(testing::info("[WebTransport] Shutdown requested during connection")));
  EXPECT_EQ(shared->connectionAttempts.load(), 1u);
  EXPECT_TRUE(shared->connected.load()) << "left as it was when the worker ended";
}

TEST_F(SupervisorTest, CollectedObjectEndsTheWorkerWhileTheRelayIsUnreachable) {
  auto attempt = AttemptScript::connectFails("no route to host");
  attempt.onConnect = [&] { outboundTx.release(); };
  transport->script.push_back(attempt);
  ASSERT_TRUE(runSupervisor());
  EXPECT_EQ(shared->connectionAttempts.load(), 1u);
  EXPECT_EQ(logs.records().back(), testing::warn("[WebTransport] TX channel disconnected"));
}

TEST_F(SupervisorTest, LogsShowTheUrlWithoutCredentialsButDialItUnchanged) {
  launch.url = "https://alice:hunter2@relay.example/link?token=s3cr3t&room=7";
  auto attempt = AttemptScript::connectFails("refused");
  attempt.onConnect = [&] { shared->shutdownRequested.exchange(true); };
  transport->script.push_back(attempt);
  ASSERT_TRUE(runSupervisor());
  EXPECT_EQ(transport->connectedUrls,
            std::vector<std::string>{"https://alice:hunter2@relay.example/link?token=s3cr3t&room=7"});
  EXPECT_TRUE(
      logs.contains(testing::info("[WebTransport] Starting connection to https://relay.example/link?token=***&room=***...")));
  EXPECT_TRUE(logs.contains(testing::info("[WebTransport] Connecting to https://relay.example/link?token=***&room=***...")));
  for (const auto& message : logs.messages()) {
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }
}

// A link's close() ends it at once while it dials a relay that never
// answers or waits to retry; a back-off "second" here is an hour.
class StopAtOnceTest : public SupervisorTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StopAtOnceTest, EndsTheWorkerWithoutWaiting) {
  const std::string state = GetParam();
  auto attempt = state == "connecting" ? AttemptScript::connectHangs(1h) : AttemptScript::connectFails("refused");
  attempt.onConnect = [this] { requestShutdownSoon(); };
  transport->script.push_back(attempt);
  launch.stopAtOnce = true;

  ASSERT_TRUE(runSupervisor({1h, 1h}));
  EXPECT_EQ(shared->connectionAttempts.load(), 1u);
  EXPECT_EQ(logs.records().back(), testing::info("[WebTransport] Shutdown requested, exiting"));
  EXPECT_FALSE(outboundTx.receiverAlive()) << "the queues are released";
}

INSTANTIATE_TEST_SUITE_P(States, StopAtOnceTest, ::testing::Values("connecting", "back-off wait"),
                         [](const auto& info) { return std::string(info.param) == "connecting" ? "Connecting" : "BackOffWait"; });

}  // namespace
}  // namespace tolvane::worker
