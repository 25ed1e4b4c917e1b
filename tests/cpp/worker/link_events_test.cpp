#include "worker/link_events.h"

#include <gtest/gtest.h>

#include <chrono>

#include "protocol/log_capture.h"
#include "support/bytes.h"
#include "worker/fake_transport.h"
#include "worker/launch_queues.h"
#include "worker/observed_session.h"
#include "worker/worker_runtime.h"

namespace tolvane::worker {
namespace {

using namespace std::chrono_literals;
using testing::AttemptScript;
using testing::FakeSession;

using testing::controlDatagram;

// "connecting#1", "connected#3 10.0.0.2 after 1", "error#1 CODE message", "closed".
std::string render(const LinkEvent& e) {
  static constexpr const char* kStates[] = {"connecting", "connected", "disconnected"};
  switch (e.kind) {
    case LinkEvent::Kind::Status: {
      std::string out = std::string(kStates[static_cast<int>(e.state)]) + "#" + std::to_string(e.attempt);
      if (e.ip) out += " " + formatIpv4(*e.ip) + " after " + std::to_string(e.framesBefore);
      if (!e.message.empty()) out += " (" + e.message + ")";
      return out;
    }
    case LinkEvent::Kind::Failure: return "error#" + std::to_string(e.attempt) + " " + e.code + " " + e.message;
    case LinkEvent::Kind::Closed: return "closed";
    case LinkEvent::Kind::Log: return "log " + e.code + " " + e.message;
  }
  return "?";
}

std::vector<std::string> renderAll(const std::vector<LinkEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(render(e));
  return out;
}

// Five attempts, of which the second repeats the first one's failure and so yields only
// "connecting#2" and "disconnected#2". The failure of attempt 5 has the same code and text as that
// of attempt 3, yet is reported, because a session came up in between.
TEST(LinkEvents, ReportsAFailureOnceUntilASessionComesUpAndEndsWithClosed) {
  int notified = 0;
  int finished = 0;
  LinkEvents events([&] { ++notified; }, [&] { ++finished; });
  events.attemptStarted(1, 0);
  events.failed(kErrCertRejected, "certificate rejected: hash does not match", 0);
  events.attemptStarted(2, 0);
  events.failed(kErrCertRejected, "certificate rejected: hash does not match", 0);  // same: no news
  events.attemptStarted(3, 0);
  events.failed(kErrConnect, "handshake timeout", 0);  // another failure is news
  events.attemptStarted(4, 0);
  // Adds no event of its own: the list goes from "connecting#4" straight to "connected#4", which
  // comes from registered().
  events.sessionUp();
  events.registered(Ipv4Address{10, 0, 0, 7}, 0);
  events.sessionEnded("idle timeout", 0);
  events.attemptStarted(5, 0);
  events.failed(kErrConnect, "handshake timeout", 0);  // after a session: news again
  events.closed();
  EXPECT_EQ(renderAll(events.take()),
            (std::vector<std::string>{"connecting#1", "error#1 ERR_TOLVANE_CERT_REJECTED certificate rejected: hash does not match",
                                      "disconnected#1", "connecting#2", "disconnected#2", "connecting#3",
                                      "error#3 ERR_TOLVANE_CONNECT handshake timeout", "disconnected#3", "connecting#4",
                                      "connected#4 10.0.0.7 after 0", "disconnected#4 (idle timeout)", "connecting#5",
                                      "error#5 ERR_TOLVANE_CONNECT handshake timeout", "disconnected#5", "closed"}));
  EXPECT_EQ(notified, 15) << "once per piece of news";
  EXPECT_EQ(finished, 1);
  // Five attempts were started and the first is not a reconnection, which leaves 4.
  EXPECT_EQ(events.counters.reconnections.load(), 4u);
  // The first take() emptied the list, so events are handed out once.
  EXPECT_TRUE(events.take().empty());
}

// Records made before JavaScript has said whether it takes them are held:
// they become news if it does, and are handed back to be printed if not.
TEST(LinkEvents, LogRecordsAreHeldUntilTheRouteIsKnown) {
  for (const bool take : {true, false}) {
    SCOPED_TRACE(take ? "taken" : "printed");
    LinkEvents events;
    EXPECT_TRUE(events.divertLog("error", "early"));
    EXPECT_TRUE(events.take().empty()) << "held, not yet news";
    const auto handedBack = events.takeLogs(take);
    EXPECT_EQ(events.divertLog("error", "later"), take) << "after the answer, false prints it at once";
    if (take) {
      EXPECT_TRUE(handedBack.empty());
      EXPECT_EQ(renderAll(events.take()), (std::vector<std::string>{"log error early", "log error later"}));
    } else {
      EXPECT_EQ(handedBack, (std::vector<std::pair<std::string, std::string>>{{"error", "early"}}));
      EXPECT_TRUE(events.take().empty());
    }
  }
}

TEST(LinkEvents, ConnectFailuresHaveTheirCodeAndSayWhetherRetryingCanHelp) {
  struct Case {
    const char* description;
    const char* code;
    bool permanent;
  };
  const Case kCases[] = {
      {"certificate rejected: hash does not match", kErrCertRejected, true},
      {"certificate rejected: validity period longer than 14 days", kErrCertRejected, true},
      {"refused with status 401", kErrUnauthorized, true},
      {"refused with status 403", kErrForbidden, true},
      {"refused with status 503", kErrConnect, false},
      {"refused with status 4013", kErrConnect, false},
      {"name resolution failed: Host not found (authoritative)", kErrHostUnknown, true},
      {"name resolution failed: Host not found (non-authoritative), try again later", kErrHostUnknown, false},
      {"name resolution failed: no address of 'relay' is reachable from an IPv4 socket", kErrHostUnknown, true},
      {"URL with user information is not supported", kErrUrl, true},
      {"unsupported URL scheme 'http'", kErrUrl, true},
      {"handshake failed: peer sent TLS alert 40 (handshake failure)", kErrConnect, false},
      {"connection refused: no server listens at 127.0.0.1:9", kErrConnect, false},
      {"timed out waiting for the server's HTTP/3 SETTINGS", kErrConnect, false},
      {"", kErrConnect, false},
  };
  for (const auto& [description, code, permanent] : kCases) {
    const auto failure = classifyConnectFailure(description);
    EXPECT_STREQ(failure.code, code) << description;
    EXPECT_EQ(failure.permanent, permanent) << description;
  }
}

TEST(ObservedSession, CountsDatagramsAndCopiesTheEstimates) {
  asio::io_context io;
  auto inner = std::make_shared<FakeSession>(io.get_executor());
  LinkCounters counters;
  inner->rtt = transport::RttStats{.smoothed = 3ms, .minimum = 1ms, .variation = 500us};
  // The wrapper writes into counters that live outside it, so they can be read without going
  // through the session.
  ObservedSession session(inner, counters);
  EXPECT_EQ(counters.smoothedRttNs.load(), 3'000'000) << "sampled as the session starts";

  // Changing the estimates alone updates no counter; the new values must be picked up by the
  // traffic that follows. 2 ms then reads as 2'000'000 ns.
  inner->rtt = transport::RttStats{.smoothed = 2ms, .minimum = 1ms, .variation = 250us};
  // The result is an optional error, so an empty one means the datagram was sent.
  EXPECT_FALSE(session.sendDatagram(Bytes{1, 2}));
  inner->failSend = [](ByteView) { return transport::SendError::TooLarge; };
  EXPECT_EQ(session.sendDatagram(Bytes{3}), transport::SendError::TooLarge);
  inner->deliver(Bytes{9});
  EXPECT_EQ(session.tryReceiveDatagram(), Bytes{9});
  EXPECT_FALSE(session.tryReceiveDatagram());

  EXPECT_EQ(counters.datagramsSent.load(), 1u) << "a refused send is not counted";
  EXPECT_EQ(counters.datagramsReceived.load(), 1u);
  EXPECT_EQ(counters.smoothedRttNs.load(), 2'000'000);
  EXPECT_EQ(counters.minRttNs.load(), 1'000'000);
  EXPECT_EQ(counters.rttVariationNs.load(), 250'000);
  // The inner parentheses keep the comma of Bytes{1, 2} from splitting the macro's argument.
  EXPECT_EQ(inner->sent, std::vector<Bytes>{(Bytes{1, 2})});
}

// One event-driven worker on the fake transport, back-off "seconds" of 1 ms.
class EventWorkerTest : public ::testing::Test, protected testing::ClientLaunch {
 protected:
  EventWorkerTest() : ClientLaunch("https://relay.example:4433/") {
    launch.mac = {0x52, 0x54, 0, 1, 2, 3};
    launch.events = events;
  }

  // Moves launch away, so call it once per test and after any change to launch. A failed ASSERT
  // here leaves only this function; the test body goes on.
  void run() { ASSERT_TRUE(runWorkerRuntime(std::move(launch), transport, SupervisorTiming{1ms, 1h})); }

  testing::LogCapture logs;  // keeps the worker's records off the test output
  std::shared_ptr<LinkEvents> events = std::make_shared<LinkEvents>();
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
};

TEST_F(EventWorkerTest, ReportsAttemptsFailuresRegistrationAndTheEndInOrderWithTheFrames) {
  for (int i = 0; i < 2; ++i) {
    transport->script.push_back(AttemptScript::connectFails("certificate rejected: hash does not match"));
  }
  transport->script.push_back(AttemptScript::session([](FakeSession& s) {
    s.deliver(Bytes{0x01, 'a'});  // a frame before the relay's answer
    s.deliver(controlDatagram(R"({"type":"Assigned","ip":[10,0,0,2]})"));
    s.deliver(controlDatagram(R"({"type":"Assigned","ip":[10,0,0,2]})"));  // the answer to a repeated Register
    s.deliver(Bytes{0x01, 'b'});
    s.end("idle timeout");
  }));
  auto last = AttemptScript::connectFails("refused");
  last.onConnect = [this] { shared->shutdownRequested.exchange(true); };
  transport->script.push_back(last);
  run();

  EXPECT_EQ(renderAll(events->take()),
            (std::vector<std::string>{"connecting#1", "error#1 ERR_TOLVANE_CERT_REJECTED certificate rejected: hash does not match",
                                      "disconnected#1", "connecting#2", "disconnected#2", "connecting#3",
                                      "connected#3 10.0.0.2 after 1", "disconnected#3 (idle timeout)", "connecting#4",
                                      "error#4 ERR_TOLVANE_CONNECT refused", "disconnected#4", "closed"}));
  std::vector<Bytes> frames;
  inboundRx.drainInto(frames);
  EXPECT_EQ(frames, (std::vector<Bytes>{Bytes{'a'}, Bytes{'b'}}));
  EXPECT_EQ(events->counters.reconnections.load(), 3u);
  EXPECT_EQ(events->counters.datagramsReceived.load(), 4u);
  EXPECT_GE(events->counters.datagramsSent.load(), 1u) << "Register";
  EXPECT_EQ(events->counters.smoothedRttNs.load(), -1) << "no session, no estimate";
}

TEST_F(EventWorkerTest, WithoutRetryTheFirstFailureEndsTheWorker) {
  launch.retry = false;
  transport->script.push_back(AttemptScript::connectFails("refused"));
  run();
  EXPECT_EQ(renderAll(events->take()),
            (std::vector<std::string>{"connecting#1", "error#1 ERR_TOLVANE_CONNECT refused", "disconnected#1", "closed"}));
  EXPECT_EQ(shared->connectionAttempts.load(), 1u);
}

// No Assigned is delivered, so there is no "connected" event, and the lost session shows only as a
// disconnect that carries its reason.
TEST_F(EventWorkerTest, WithoutRetryALostSessionEndsTheWorkerAfterReleasingIt) {
  launch.retry = false;
  transport->script.push_back(AttemptScript::session([](FakeSession& s) { s.end("closed by peer"); }));
  run();
  EXPECT_EQ(renderAll(events->take()),
            (std::vector<std::string>{"connecting#1", "disconnected#1 (closed by peer)", "closed"}));
  EXPECT_EQ(shared->connectionAttempts.load(), 1u);
  ASSERT_EQ(transport->sessions.size(), 1u);
  // The transport's record is weak, so this holds only if the worker dropped its last reference
  // before returning.
  EXPECT_TRUE(transport->sessions[0].expired());
}

// No attempt was started, so the disconnect carries the number 0, and the transport was not asked
// for an endpoint.
TEST_F(EventWorkerTest, ShutdownBeforeTheFirstAttemptReportsOnlyTheEnd) {
  shared->shutdownRequested.exchange(true);
  run();
  EXPECT_EQ(renderAll(events->take()), (std::vector<std::string>{"disconnected#0", "closed"}));
  EXPECT_TRUE(transport->configs.empty());
}

}  // namespace
}  // namespace tolvane::worker
