// Registration, addresses, liveness and the session bound.
#include <gtest/gtest.h>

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
  ASSERT_EQ(a->sent().size(), 1u);
  EXPECT_EQ(a->sent()[0], controlDatagram(R"({"type":"Assigned","ip":[10,9,8,7]})"));
  ASSERT_EQ(b->sent().size(), 1u);
  EXPECT_EQ(text(b->sent()[0]), R"({"type":"Assigned","ip":[10,9,8,8]})");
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
  ASSERT_EQ(first->sent().size(), 2u);
  EXPECT_EQ(text(first->sent()[0]), expected);
  EXPECT_EQ(text(first->sent()[1]), expected);
  ASSERT_EQ(second->sent().size(), 1u);
  EXPECT_EQ(text(second->sent()[0]), expected);
}

TEST_F(RelayTest, RegisteringAnotherMacMovesTheSessionsHoldToTheNewAddress) {
  start({.poolSize = 2});
  auto a = connect();
  send(*a, registerDatagram(kMacA));
  send(*a, registerDatagram(kMacB));
  ASSERT_EQ(a->sent().size(), 2u);
  EXPECT_EQ(text(a->sent()[1]), R"({"type":"Assigned","ip":[10,0,0,3]})");
  EXPECT_EQ(relay_->pool().held(), 1u);
  // The first address is free for others.
  auto c = connect();
  send(*c, registerDatagram(kMacC));
  ASSERT_EQ(c->sent().size(), 1u);
  EXPECT_EQ(text(c->sent()[0]), R"({"type":"Assigned","ip":[10,0,0,2]})");
}

TEST_F(RelayTest, FullPoolAnswersNothingUntilAnAddressIsFree) {
  start({.poolSize = 1});
  auto a = join(kMacA);
  auto b = connect();
  send(*b, registerDatagram(kMacB));
  EXPECT_TRUE(b->sent().empty());

  a->end("gone");
  pump();
  send(*b, registerDatagram(kMacB));
  ASSERT_EQ(b->sent().size(), 1u);
  EXPECT_EQ(text(b->sent()[0]), R"({"type":"Assigned","ip":[10,0,0,2]})");
}

TEST_F(RelayTest, MalformedAndUnknownDatagramsAreIgnoredAndTheSessionGoesOn) {
  start();
  auto a = connect();
  for (const Bytes& datagram : {Bytes{}, Bytes{0x00}, controlDatagram("{\"type\":\"Register\",\"mac\":[1,2,3]}"),
                                controlDatagram("not json"), Bytes{0x00, 0xff, 0xfe}, Bytes{0x07, 'x'},
                                Bytes{0xff}, Bytes{0x02, 0x00}, controlDatagram(R"({"type":"Heartbeat"})")}) {
    send(*a, datagram);
  }
  EXPECT_TRUE(a->sent().empty());
  EXPECT_FALSE(a->closed());
  send(*a, registerDatagram(kMacA));
  EXPECT_EQ(a->sent().size(), 1u);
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
  EXPECT_EQ(b->sent().size(), 1u);
}

TEST_F(RelayTest, SessionsBeyondTheLimitAreRefused) {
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

  a->end("gone");
  pump();
  auto d = connect(&admitted);
  EXPECT_TRUE(admitted);
  EXPECT_FALSE(d->closed());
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
  bool admitted = true;
  auto c = connect(&admitted);
  EXPECT_FALSE(admitted);
}

TEST_F(RelayTest, ManyDatagramsQueuedAtOnceAreAllHandled) {
  start({.echo = true});
  auto a = connect();
  for (int i = 0; i < 1000; ++i) a->deliver(Bytes{0x01, static_cast<std::uint8_t>(i)});
  pump();
  ASSERT_EQ(a->sent().size(), 1000u);
  EXPECT_EQ(a->sent()[999], (Bytes{0x01, static_cast<std::uint8_t>(999)}));
  EXPECT_EQ(a->pendingInbound(), 0u);
}

}  // namespace
}  // namespace tolvane::relay::testing
