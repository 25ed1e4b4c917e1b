#include "relay/registrar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::relay {
namespace {

using Outcome = RegisterDecision::Outcome;
using namespace std::chrono_literals;

constexpr MacAddress kMacA{0x52, 0x54, 0, 0, 0, 0x0A};
constexpr MacAddress kMacB{0x52, 0x54, 0, 0, 0, 0x0B};
constexpr MacAddress kRelayMac{0x02, 0, 0, 0, 0, 0x01};
constexpr MacAddress kGroupMac{0x33, 0x33, 0, 0, 0, 0x01};

// A board with two addresses in its pool, and sessions let in on any thread.
struct Board {
  explicit Board(RegistrarLimits limits = {.relayMac = kRelayMac})
      : board({10, 0, 0, 2}, 2, 64, 8), registrar(board, limits) {}

  Registrant join(std::string address, std::size_t thread = 0) {
    const Admission admission = registrar.admit(thread, address, {});
    EXPECT_EQ(admission.outcome, Admission::Outcome::Admitted);
    return Registrant{.id = admission.id, .address = std::move(address)};
  }

  Switchboard board;
  Registrar registrar;
};

TEST(RegistrarAdmission, BoundsTheWholeRelayAndEachPeerAddress) {
  Board relay({.maxSessions = 3, .maxSessionsPerAddress = 2});
  const Admission first = relay.registrar.admit(0, "192.0.2.1", {});
  const Admission second = relay.registrar.admit(1, "192.0.2.1", {});
  EXPECT_EQ(first.outcome, Admission::Outcome::Admitted);
  EXPECT_EQ(second.outcome, Admission::Outcome::Admitted);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(second.sessions, 2u);
  const Admission third = relay.registrar.admit(0, "192.0.2.1", {});
  EXPECT_EQ(third.outcome, Admission::Outcome::AddressFull);
  EXPECT_EQ(third.fromAddress, 2u);
  EXPECT_EQ(relay.registrar.admit(0, "192.0.2.2", {}).outcome, Admission::Outcome::Admitted);
  EXPECT_EQ(relay.registrar.admit(0, "192.0.2.3", {}).outcome, Admission::Outcome::RelayFull);
  EXPECT_EQ(relay.board.ports.size(), 3u);
}

TEST(RegistrarAdmission, ALeavingSessionGivesBackItsPlaceMacAndAddress) {
  Board relay({.maxSessions = 1, .maxSessionsPerAddress = 1});
  Registrant who = relay.join("192.0.2.1");
  relay.registrar.registerMac(who, kMacA);
  ASSERT_TRUE(relay.registrar.assignAddress(who).address);
  EXPECT_EQ(relay.board.registered, 1u);
  EXPECT_EQ(relay.registrar.leave(who), 0u);
  EXPECT_FALSE(who.holdsAddress);
  EXPECT_EQ(relay.board.registered, 0u);
  EXPECT_EQ(relay.board.pool.held(), 0u);
  EXPECT_FALSE(relay.board.macs.holder(macKey(kMacA)));
  EXPECT_TRUE(relay.board.sessionsPerAddress.empty());
  EXPECT_EQ(relay.registrar.admit(0, "192.0.2.1", {}).outcome, Admission::Outcome::Admitted);
}

// What a second Register decides, after a first one of kMacA by a session from 192.0.2.1 on thread 1.
struct RegisterCase {
  std::string name;
  std::string address;  // the second session's peer; empty: the first session again
  MacAddress mac;
  Outcome outcome;
  bool first;
  bool replacesTheFirst;
};

class RegisterDecisions : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RegisterDecisions, DecideWhoHoldsTheMac) {
  const RegisterCase& c = GetParam();
  Board relay;
  Registrant holder = relay.join("192.0.2.1", 1);
  ASSERT_EQ(relay.registrar.registerMac(holder, kMacA).outcome, Outcome::Registered);
  Registrant other = c.address.empty() ? Registrant{} : relay.join(c.address);
  Registrant& who = c.address.empty() ? holder : other;
  const MacAddress before = who.mac;
  const bool wasRegistered = who.registered;

  const RegisterDecision decision = relay.registrar.registerMac(who, c.mac);
  EXPECT_EQ(decision.outcome, c.outcome);
  EXPECT_EQ(decision.first, c.first);
  EXPECT_EQ(decision.replaced.has_value(), c.replacesTheFirst);
  if (decision.replaced) {
    EXPECT_EQ(decision.replaced->id, holder.id);
    EXPECT_EQ(decision.replaced->thread, 1u);
  }
  const bool takes = c.outcome == Outcome::Registered;
  EXPECT_EQ(who.registered, takes || wasRegistered);
  EXPECT_EQ(who.mac, takes ? c.mac : before);
  if (c.outcome == Outcome::Refused) EXPECT_EQ(decision.holder, holder.id);
  if (takes && !isGroupAddress(c.mac.data())) EXPECT_EQ(relay.board.macs.holder(macKey(c.mac)), who.id);
  EXPECT_EQ(relay.board.macs.holder(macKey(kRelayMac)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterDecisions,
    ::testing::Values(
        RegisterCase{"FreshMacFromAnotherPeer", "192.0.2.2", kMacB, Outcome::Registered, true, false},
        RegisterCase{"RepeatByItsHolder", "", kMacA, Outcome::Repeated, false, false},
        RegisterCase{"AnotherMacByTheHolder", "", kMacB, Outcome::Registered, false, false},
        RegisterCase{"HeldMacFromAnotherPeer", "192.0.2.2", kMacA, Outcome::Refused, false, false},
        RegisterCase{"HeldMacFromTheSamePeer", "192.0.2.1", kMacA, Outcome::Registered, true, true},
        RegisterCase{"TheRelaysOwnMac", "192.0.2.2", kRelayMac, Outcome::RelayMac, false, false},
        RegisterCase{"TheRelaysOwnMacByARegisteredSession", "", kRelayMac, Outcome::RelayMac, false, false},
        RegisterCase{"AGroupMacIsNotHeld", "192.0.2.2", kGroupMac, Outcome::Registered, true, false}),
    [](const auto& info) { return info.param.name; });

TEST(RegistrarRegister, CountsEachSessionOnceHoweverOftenItRegisters) {
  Board relay;
  Registrant who = relay.join("192.0.2.1");
  relay.registrar.registerMac(who, kMacA);
  relay.registrar.registerMac(who, kMacA);
  relay.registrar.registerMac(who, kMacB);
  EXPECT_EQ(relay.board.registered, 1u);
  EXPECT_FALSE(relay.board.macs.holder(macKey(kMacA)));  // given back for kMacB
}

TEST(RegistrarAddress, AnswersTheSameAddressAgainAndGivesItBackWithTheMac) {
  Board relay;
  Registrant who = relay.join("192.0.2.1");
  relay.registrar.registerMac(who, kMacA);
  const AddressAnswer first = relay.registrar.assignAddress(who);
  ASSERT_EQ(first.address, (Ipv4Address{10, 0, 0, 2}));
  EXPECT_FALSE(first.again);
  EXPECT_EQ(first.poolSize, 2u);
  const AddressAnswer again = relay.registrar.assignAddress(who);
  EXPECT_TRUE(again.again);
  EXPECT_EQ(again.address, first.address);
  EXPECT_EQ(relay.registrar.heldAddress(who), first.address);
  EXPECT_EQ(relay.board.addresses.holder(*first.address)->port, who.id);

  relay.registrar.registerMac(who, kMacB);  // another MAC: the old address goes back
  EXPECT_FALSE(who.holdsAddress);
  EXPECT_EQ(relay.registrar.heldAddress(who), std::nullopt);
  EXPECT_EQ(relay.board.pool.held(), 0u);
  EXPECT_FALSE(relay.board.addresses.holder(*first.address));
}

TEST(RegistrarAddress, AnExhaustedPoolAnswersNothingUntilAnAddressIsFree) {
  Board relay;
  std::vector<Registrant> sessions;
  for (std::uint8_t i = 0; i < 3; ++i) {
    sessions.push_back(relay.join("192.0.2." + std::to_string(i + 1)));
    relay.registrar.registerMac(sessions.back(), MacAddress{0x52, 0x54, 0, 0, 1, i});
  }
  EXPECT_TRUE(relay.registrar.assignAddress(sessions[0]).address);
  EXPECT_TRUE(relay.registrar.assignAddress(sessions[1]).address);
  EXPECT_FALSE(relay.registrar.assignAddress(sessions[2]).address);
  EXPECT_FALSE(sessions[2].holdsAddress);
  relay.registrar.leave(sessions[0]);
  // A repeat whose first Register found the pool full gets the freed one.
  EXPECT_EQ(relay.registrar.assignAddress(sessions[2]).address, (Ipv4Address{10, 0, 0, 2}));
}

}  // namespace
}  // namespace tolvane::relay
