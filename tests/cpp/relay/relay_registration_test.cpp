// Registration, addresses, liveness and the session bound.
#include <gtest/gtest.h>

#include "protocol/log_capture.h"
#include "relay/relay_fixture.h"

namespace tolvane::relay::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(RelayTest, RegisterIsAnsweredWithTheNextAddressOfThePool) {
  start({.poolStart = {10, 9, 8, 7}});
  auto a = connect();
  send(*a, registerDatagram(kMacA));
  auto b = connect();
  send(*b, registerDatagram(kMacB));
  ASSERT_EQ(a->sent.size(), 1u);
  EXPECT_EQ(a->sent[0], controlDatagram(R"({"type":"Assigned","ip":[10,9,8,7]})"));
  ASSERT_EQ(b->sent.size(), 1u);
  EXPECT_EQ(text(b->sent[0]), R"({"type":"Assigned","ip":[10,9,8,8]})");
}

TEST_F(RelayTest, AMacRegisteringAgainGetsItsAddressBack) {
  start();
  auto first = connect();
  send(*first, registerDatagram(kMacA));
  send(*first, registerDatagram(kMacA));  // a repeated Register gets the same answer
  first->end("client went away");
  pump();
  EXPECT_EQ(relay_->sessionCount(), 0u);
  join(kMacB);

  auto second = connect();
  send(*second, registerDatagram(kMacA));
  const std::string expected = R"({"type":"Assigned","ip":[10,0,0,2]})";
  ASSERT_EQ(first->sent.size(), 2u);
  EXPECT_EQ(text(first->sent[0]), expected);
  EXPECT_EQ(text(first->sent[1]), expected);
  ASSERT_EQ(second->sent.size(), 1u);
  EXPECT_EQ(text(second->sent[0]), expected);
}

// The session's start is logged with its target: a token in it, in the
// query or behind a '#', never shows.
TEST_F(RelayTest, TheLoggedTargetShowsNoToken) {
  tolvane::testing::LogCapture logs(logging::kRelayTarget);
  start();
  const std::vector<std::string> targets{"/link?room=7&token=s3cret", "/#?token=s3cret", "/?a=1#token=s3cret",
                                         "/?s3cret", "/#s3cret"};
  for (const auto& target : targets) {
    auto session = std::make_shared<FakeSession>(context_, 40000);
    session->setPath(target);
    ASSERT_TRUE(relay_->admit(session));
    pump();
  }
  const auto messages = logs.messages();
  std::size_t established = 0;
  for (const auto& message : messages) {
    established += message.find("established") != std::string::npos;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
  EXPECT_EQ(established, targets.size());
}

struct RepeatCase {
  std::string name;
  RelayConfig config;
  std::optional<std::string> answer;  // what every Register of the session gets
  std::string registeredLog;
  // Pool addresses in use afterwards: one when the pool assigned it, zero when the answer is a
  // configured text or there is none.
  std::uint32_t held;
};

std::ostream& operator<<(std::ostream& os, const RepeatCase& c) { return os << c.name; }

class RepeatedRegister : public RelayTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatedRegister, GetsTheSameAnswerAndCountsOnce) {
  tolvane::testing::LogCapture logs(logging::kRelayTarget);
  start(GetParam().config);
  auto a = connect();
  for (int i = 0; i < 3; ++i) send(*a, registerDatagram(kMacA));
  std::vector<Bytes> expected;
  if (GetParam().answer) expected.assign(3, controlDatagram(*GetParam().answer));
  EXPECT_EQ(a->sent, expected);
  EXPECT_EQ(relay_->registeredCount(), 1u);
  EXPECT_EQ(relay_->pool().held(), GetParam().held);
  EXPECT_EQ(relay_->learnedMacCount(), 1u);
  EXPECT_EQ(logs.count(tolvane::testing::info(GetParam().registeredLog)), 1u);
  std::size_t infos = 0;
  for (const auto& record : logs.records()) infos += record.level == spdlog::level::info;
  EXPECT_EQ(infos, 2u) << "only the session's start and its one registration";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RepeatedRegister,
    ::testing::Values(RepeatCase{"assigned", {}, R"({"type":"Assigned","ip":[10,0,0,2]})",
                                 "session 1 registered 52:54:00:00:00:0a, assigned 10.0.0.2", 1},
                      RepeatCase{"control_text", {.test = {.controlText = "{\"type\":\"Hello\"}"}}, R"({"type":"Hello"})",
                                 "session 1 registered 52:54:00:00:00:0a; answering with the configured control text", 0},
                      RepeatCase{"no_assign", {.test = {.noAssign = true}}, std::nullopt,
                                 "session 1 registered 52:54:00:00:00:0a; not assigning an address (--no-assign)", 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(RelayTest, ARepeatedRegisterLeavesTheMacTableAsItWas) {
  start({.maxLearnedMacs = 2});
  auto a = join(kMacA);
  auto b = join(kMacB);
  const auto learned = relay_->learnedMacCount();
  send(*a, registerDatagram(kMacA));
  // Discards the answer to the repeated Register, or the count of one at the end of the test would
  // include it.
  a->take();
  EXPECT_EQ(relay_->learnedMacCount(), learned);
  // Registrations are held apart from the learned entries: a full table
  // makes room from those, never by forgetting a live session's MAC.
  auto c = join(kMacC);
  send(*c, frameDatagram(ethernetFrame(kMacA, kMacC, 60)));
  EXPECT_EQ(a->take().size(), 1u);
  EXPECT_TRUE(b->take().empty()) << "A is still known, so the frame went to it alone";
}

TEST_F(RelayTest, FramesOfASessionThatHasNotRegisteredAreDroppedAndReportedOnce) {
  tolvane::testing::LogCapture logs(logging::kRelayTarget);
  start();
  auto b = join(kMacB);
  auto a = connect();
  const Bytes frame = frameDatagram(ethernetFrame(kBroadcast, kMacA, 60));
  // The first of two chunks of frame 0x0100, with one payload byte. It could not complete a frame,
  // yet it counts as a drop of its own.
  const Bytes chunk{0x02, 0x00, 0x01, 0x00, 0x02, 'x'};
  for (const Bytes& datagram : {frame, chunk, frame}) send(*a, datagram);
  auto c = connect();
  send(*c, frame);
  EXPECT_TRUE(b->take().empty());
  // Three datagrams from session 2 and one from session 3: the counter covers the whole relay,
  // while the warnings are per session. Sessions are numbered in the order they connect, so b is
  // 1.
  EXPECT_EQ(relay_->droppedBeforeRegister(), 4u);
  EXPECT_EQ(logs.count(tolvane::testing::warn("dropping frames from session 2 that has not registered")), 1u);
  EXPECT_EQ(logs.count(tolvane::testing::warn("dropping frames from session 3 that has not registered")), 1u);
  EXPECT_TRUE(logs.contains(tolvane::testing::debug("session 2: frame from a session that has not registered dropped (3 so far)")));

  send(*a, registerDatagram(kMacA));
  send(*a, frame);
  EXPECT_EQ(b->take().size(), 1u);
  EXPECT_EQ(relay_->droppedBeforeRegister(), 4u);
}

TEST_F(RelayTest, RegisteringAnotherMacMovesTheSessionsHoldToTheNewAddress) {
  start({.poolSize = 2});
  auto a = connect();
  send(*a, registerDatagram(kMacA));
  send(*a, registerDatagram(kMacB));
  ASSERT_EQ(a->sent.size(), 2u);
  EXPECT_EQ(text(a->sent[1]), R"({"type":"Assigned","ip":[10,0,0,3]})");
  EXPECT_EQ(relay_->pool().held(), 1u);
  // The first address is free for others.
  auto c = connect();
  send(*c, registerDatagram(kMacC));
  ASSERT_EQ(c->sent.size(), 1u);
  EXPECT_EQ(text(c->sent[0]), R"({"type":"Assigned","ip":[10,0,0,2]})");
}

TEST_F(RelayTest, FullPoolAnswersNothingUntilAnAddressIsFree) {
  start({.poolSize = 1});
  auto a = join(kMacA);
  auto b = connect();
  send(*b, registerDatagram(kMacB));
  EXPECT_TRUE(b->sent.empty());

  a->end("gone");
  pump();
  send(*b, registerDatagram(kMacB));
  ASSERT_EQ(b->sent.size(), 1u);
  EXPECT_EQ(text(b->sent[0]), R"({"type":"Assigned","ip":[10,0,0,2]})");
}

TEST_F(RelayTest, MalformedAndUnknownDatagramsAreIgnoredAndTheSessionGoesOn) {
  start();
  auto a = connect();
  for (const Bytes& datagram : {Bytes{}, Bytes{0x00}, controlDatagram("{\"type\":\"Register\",\"mac\":[1,2,3]}"),
                                controlDatagram("not json"), Bytes{0x00, 0xff, 0xfe}, Bytes{0x07, 'x'},
                                Bytes{0xff}, Bytes{0x02, 0x00}, controlDatagram(R"({"type":"Heartbeat"})")}) {
    send(*a, datagram);
  }
  EXPECT_TRUE(a->sent.empty());
  EXPECT_FALSE(a->closed());
  send(*a, registerDatagram(kMacA));
  EXPECT_EQ(a->sent.size(), 1u);
}

TEST_F(RelayTest, SessionsSilentPastTheTimeoutAreClosedAndForgotten) {
  start({.poolSize = 1, .sessionTimeout = 45s});
  auto a = join(kMacA);
  auto quiet = connect();
  now_ += 30s;
  send(*a, controlDatagram(R"({"type":"Heartbeat"})"));
  now_ += 15s;
  EXPECT_EQ(relay_->closeSilentSessions(), 0u);  // exactly at the limit is not past it
  now_ += 1s;
  EXPECT_EQ(relay_->closeSilentSessions(), 1u);
  pump();
  EXPECT_TRUE(quiet->closed());
  EXPECT_EQ(quiet->closeCode(), kCloseSilent);
  EXPECT_FALSE(a->closed());

  // Any datagram counts as life, not only heartbeats.
  now_ += 40s;
  send(*a, Bytes{0x09});
  now_ += 40s;
  EXPECT_EQ(relay_->closeSilentSessions(), 0u);
  now_ += 10s;
  EXPECT_EQ(relay_->closeSilentSessions(), 1u);
  pump();
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(relay_->sessionCount(), 0u);
  // Its address went back to the pool.
  EXPECT_EQ(relay_->pool().held(), 0u);
  auto b = connect();
  send(*b, registerDatagram(kMacB));
  EXPECT_EQ(b->sent.size(), 1u);
}

TEST_F(RelayTest, SessionsBeyondTheLimitAreRefused) {
  tolvane::testing::LogCapture capture(logging::kRelayTarget);
  start({.maxSessions = 2});
  bool admitted = false;
  auto a = connect(&admitted);
  EXPECT_TRUE(admitted);
  auto b = connect(&admitted);
  EXPECT_TRUE(admitted);
  auto c = connect(&admitted);
  EXPECT_FALSE(admitted);
  EXPECT_EQ(c->closeCode(), kCloseRelayFull);
  EXPECT_EQ(relay_->sessionCount(), 2u);
  // A second refusal at once is held back, and the next line counts it.
  auto held = connect(&admitted);
  EXPECT_FALSE(admitted);
  now_ += RefusalLog::kInterval;
  auto late = connect(&admitted);
  EXPECT_FALSE(admitted);
  std::vector<std::string> refusals;
  for (const auto& m : capture.messages()) if (m.starts_with("refusing")) refusals.push_back(m);
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "refusing session from 127.0.0.1:50002: session limit (2) reached",
                          "refusing session from 127.0.0.1:50004: session limit (2) reached; 1 earlier refusal suppressed",
                      }));

  a->end("gone");
  pump();
  auto d = connect(&admitted);
  EXPECT_TRUE(admitted);
  EXPECT_FALSE(d->closed());
}

// A token withdrawn on SIGHUP ends the sessions it let in, and no other.
TEST_F(RelayTest, SessionsOfAWithdrawnTokenAreClosedTheOthersStay) {
  start();
  auto kept = connect();
  kept->setPath("/?token=kept");
  auto gone = connect();
  gone->setPath("/link?token=gone");
  const auto closed = relay_->closeWithdrawnSessions([](std::string_view target) { return target.ends_with("=gone"); });
  EXPECT_EQ(closed, 1u);
  EXPECT_EQ(gone->closeCode(), kCloseTokenWithdrawn);
  EXPECT_FALSE(kept->closed());
  EXPECT_EQ(relay_->sessionCount(), 1u);
}

TEST_F(RelayTest, SessionsBeyondThePerAddressBoundAreRefusedWhileOtherAddressesAreNot) {
  start({.maxSessionsPerAddress = 2});
  bool admitted = false;
  auto a = connect(&admitted);
  auto b = connect(&admitted);
  EXPECT_TRUE(admitted);
  auto c = connect(&admitted);
  EXPECT_FALSE(admitted);
  EXPECT_EQ(c->closeCode(), kCloseAddressLimit);
  auto other = connect(&admitted, "192.0.2.7");
  EXPECT_TRUE(admitted);
  EXPECT_EQ(relay_->counters().sessionsRefusedPerAddress, 1u);

  a->end("gone");
  pump();
  auto d = connect(&admitted);
  EXPECT_TRUE(admitted) << "an ended session frees its place";
}

TEST_F(RelayTest, ALiveSessionsMacCannotBeRegisteredFromAnotherAddressUntilItEnds) {
  tolvane::testing::LogCapture logs(logging::kRelayTarget);
  start();
  auto holder = join(kMacA);
  auto other = connect(nullptr, "192.0.2.7");
  send(*other, registerDatagram(kMacA));
  send(*other, registerDatagram(kMacA));
  EXPECT_TRUE(other->take().empty()) << "no answer while the MAC is held";
  EXPECT_EQ(relay_->counters().registrationsRefused, 2u);
  EXPECT_EQ(logs.count(tolvane::testing::warn(
                "session 2 cannot register 52:54:00:00:00:0a: live session 1 has registered it")),
            1u)
      << "warned once per session";

  // Frames for the MAC still reach its holder only.
  auto third = join(kMacC);
  send(*third, frameDatagram(ethernetFrame(kMacA, kMacC, 60)));
  EXPECT_EQ(holder->take().size(), 1u);
  EXPECT_TRUE(other->take().empty());

  holder->end("gone");
  pump();
  send(*other, registerDatagram(kMacA));  // the client's next repeat
  ASSERT_EQ(other->sent.size(), 1u);
  EXPECT_EQ(text(other->sent[0]), R"({"type":"Assigned","ip":[10,0,0,2]})");
}

TEST_F(RelayTest, AMacRegisteredAgainFromTheSameAddressReplacesTheOldSession) {
  start();
  auto old = join(kMacA);  // its path has gone dead; the relay has not noticed yet
  auto peer = join(kMacB);
  auto again = connect();
  send(*again, registerDatagram(kMacA));
  EXPECT_EQ(old->closeCode(), kCloseNormal);
  EXPECT_EQ(old->closeReason(), "replaced by a new session");
  ASSERT_EQ(again->sent.size(), 1u);
  EXPECT_EQ(text(again->sent[0]), R"({"type":"Assigned","ip":[10,0,0,2]})") << "the same address as before";
  send(*peer, frameDatagram(ethernetFrame(kMacA, kMacB, 60)));
  EXPECT_EQ(again->take().size(), 2u) << "the answer and the frame";
  EXPECT_EQ(relay_->sessionCount(), 2u);
}

TEST_F(RelayTest, StopClosesEverySessionAndRefusesNewOnes) {
  start();
  auto a = join(kMacA);
  auto b = connect();
  relay_->stop();
  pump();
  EXPECT_EQ(a->closeCode(), kCloseNormal);
  EXPECT_EQ(b->closeCode(), kCloseNormal);
  EXPECT_EQ(relay_->sessionCount(), 0u);
  // Starts as true so that the check proves connect() reported a refusal.
  bool admitted = true;
  auto c = connect(&admitted);
  EXPECT_FALSE(admitted);
}

TEST_F(RelayTest, ManyDatagramsQueuedAtOnceAreAllHandled) {
  start({.echo = true});
  auto a = connect();
  for (int i = 0; i < 1000; ++i) a->deliver(Bytes{0x01, static_cast<std::uint8_t>(i)});
  pump();
  ASSERT_EQ(a->sent.size(), 1000u);
  EXPECT_EQ(a->sent[999], (Bytes{0x01, static_cast<std::uint8_t>(999)}));
  EXPECT_EQ(a->pendingIncoming(), 0u);
}

}  // namespace
}  // namespace tolvane::relay::testing
