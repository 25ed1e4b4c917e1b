// The relay owns its segment's addresses: no session speaks from an
// address another port holds or from the relay's own, and one frame does
// not move a MAC away from a port that is still heard from.
#include <gtest/gtest.h>

#include "relay/arp_packet.h"
#include "relay/dhcp_frames.h"
#include "relay/relay_fixture.h"

namespace tolvane::relay::testing {
namespace {

constexpr Ipv4Address kAddressA{10, 0, 0, 2};
constexpr Ipv4Address kAddressB{10, 0, 0, 3};
constexpr Ipv4Address kStatic{10, 0, 0, 99};
constexpr Ipv4Address kRouter{10, 0, 0, 254};
const MacAddress kGuestA{0x02, 0, 0, 0, 0, 0xa1};
const MacAddress kGuestC{0x02, 0, 0, 0, 0, 0xc1};
const MacAddress kStationBehindA{0x02, 0, 0, 0, 0, 0x77};

// A broadcast UDP packet from `source`, not for a DHCP server.
Bytes ipv4Frame(const MacAddress& mac, const Ipv4Address& source) {
  RequestSpec spec;
  spec.ipSource = source;
  Bytes frame = requestFrame(spec, mac);
  frame[14 + 20 + 2] = 0x30;  // UDP destination port 0x3039
  frame[14 + 20 + 3] = 0x39;
  return frame;
}

Bytes tagged(Bytes frame) {
  const std::uint8_t tag[] = {0x81, 0x00, 0x00, 0x05};
  frame.insert(frame.begin() + 12, std::begin(tag), std::end(tag));
  return frame;
}

bool isArpReplyFromServer(const Bytes& datagram, const MacAddress& to) {
  const Bytes frame(datagram.begin() + 1, datagram.end());
  const auto arp = parseArp(frame);
  return arp && arp->operation == ArpPacket::Operation::Reply && arp->senderMac == kServerMac &&
         arp->senderAddress == kServerIp && std::equal(to.begin(), to.end(), frame.begin());
}

class SourceGuard : public RelayTest {
 protected:
  void SetUp() override {
    RelayConfig config;
    config.dhcp.emplace();
    config.dhcp->router = kRouter;
    start(config);
    a_ = join(kMacA);  // 10.0.0.2
    b_ = join(kMacB);  // 10.0.0.3
    c_ = join(kMacC);  // 10.0.0.4
  }

  // Whether a frame `from` sent went on (to c, or to a when c sent it).
  bool passes(FakeSession& from, const Bytes& frame) {
    send(from, frameDatagram(frame));
    FakeSession& witness = &from == c_.get() ? *a_ : *c_;
    const bool through = !witness.take().empty();
    b_->take();
    return through;
  }

  std::uint64_t dropped(DropReason reason) const { return relay_->counters().droppedFor(reason); }

  std::shared_ptr<FakeSession> a_, b_, c_;
};

struct SenderCase {
  const char* name;
  Bytes frame;  // from a's guest
  bool passes;
  std::optional<DropReason> reason;
};

TEST_F(SourceGuard, ASessionSpeaksOnlyFromItsOwnAddressesAndNoneOfTheRelays) {
  const SenderCase cases[] = {
      {"ArpFromItsAssignedAddress", arpFrame({1, kGuestA, kAddressA, kAddressB}), true, {}},
      {"Ipv4FromItsAssignedAddress", ipv4Frame(kGuestA, kAddressA), true, {}},
      {"DhcpDiscoverFromNoAddress", requestFrame({1}, kGuestA), false, {}},  // answered, not switched
      {"ArpProbeFromNoAddress", arpFrame({1, kGuestA, {}, kAddressB}), true, {}},
      {"ArpReplyFromAPeersAddress", arpFrame({2, kGuestA, kAddressB, kAddressB}), false, DropReason::AddressInUse},
      {"GratuitousArpForAPeersAddress", arpFrame({1, kGuestA, kAddressB, kAddressB}), false, DropReason::AddressInUse},
      {"Ipv4FromAPeersAddress", ipv4Frame(kGuestA, kAddressB), false, DropReason::AddressInUse},
      {"TaggedArpFromAPeersAddress", tagged(arpFrame({2, kGuestA, kAddressB, kAddressB})), false,
       DropReason::AddressInUse},
      {"GratuitousArpForTheServer", arpFrame({1, kGuestA, kServerIp, kServerIp}), false, DropReason::RelayAddress},
      {"ArpReplyFromTheServersAddress", arpFrame({2, kGuestA, kServerIp, kAddressB}), false, DropReason::RelayAddress},
      {"Ipv4FromTheServersAddress", ipv4Frame(kGuestA, kServerIp), false, DropReason::RelayAddress},
      {"ArpFromTheGatewaysAddress", arpFrame({2, kGuestA, kRouter, kAddressB}), false, DropReason::RelayAddress},
      {"StaticAddressNobodyHolds", arpFrame({1, kGuestA, kStatic, kAddressB}), true, {}},
  };
  for (const auto& c : cases) {
    const auto before = c.reason ? dropped(*c.reason) : 0;
    EXPECT_EQ(passes(*a_, c.frame), c.passes) << c.name;
    if (c.reason) EXPECT_EQ(dropped(*c.reason), before + 1) << c.name;
    a_->take();
  }

  // Nothing a's guest said moved the server's address: b's guest still gets the relay's answer.
  send(*b_, frameDatagram(arpFrame({1, kGuest, kAddressB, kServerIp})));
  const auto toB = b_->take();
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_TRUE(isArpReplyFromServer(toB[0], kGuest));
  EXPECT_TRUE(a_->take().empty());
}

TEST_F(SourceGuard, AStaticAddressIsItsFirstUsersUntilItFallsSilent) {
  ASSERT_TRUE(passes(*a_, ipv4Frame(kGuestA, kStatic)));
  EXPECT_FALSE(passes(*c_, arpFrame({2, kGuestC, kStatic, kAddressB})));
  EXPECT_EQ(dropped(DropReason::AddressInUse), 1u);

  // a stays heard (a heartbeat): the address stays a's.
  now_ += std::chrono::seconds(20);
  send(*a_, controlDatagram(R"({"type":"Heartbeat"})"));
  now_ += std::chrono::seconds(20);
  EXPECT_FALSE(passes(*c_, arpFrame({2, kGuestC, kStatic, kAddressB})));

  now_ += std::chrono::seconds(11);  // a silent for 31 s
  EXPECT_TRUE(passes(*c_, arpFrame({2, kGuestC, kStatic, kAddressB})));
  EXPECT_FALSE(passes(*a_, ipv4Frame(kGuestA, kStatic))) << "now c's";
}

TEST_F(SourceGuard, AnAddressTheRelayAssignsIsTheAssigneesWhoeverClaimedItBefore) {
  const Ipv4Address next{10, 0, 0, 5};
  ASSERT_TRUE(passes(*a_, ipv4Frame(kGuestA, next)));  // a static address, as yet
  auto d = join(MacAddress{0x52, 0x54, 0, 0, 0, 0x0d});
  send(*d, frameDatagram(requestFrame({1}, kGuestC)));
  EXPECT_FALSE(d->take().empty()) << "offered";
  EXPECT_TRUE(passes(*d, ipv4Frame(kGuestC, next)));
  EXPECT_FALSE(passes(*a_, ipv4Frame(kGuestA, next)));
  EXPECT_EQ(dropped(DropReason::AddressInUse), 1u);
}

TEST_F(SourceGuard, AClientBackOnANewSessionHasItsAddressAgain) {
  ASSERT_TRUE(passes(*a_, ipv4Frame(kGuestA, kStatic)));
  a_->end("gone");
  pump();
  a_ = join(kMacA);
  EXPECT_TRUE(passes(*a_, ipv4Frame(kGuestA, kAddressA)));
  EXPECT_TRUE(passes(*c_, ipv4Frame(kGuestC, kStatic))) << "the ended session's claims went with it";
  EXPECT_EQ(dropped(DropReason::AddressInUse), 0u);
}

TEST_F(SourceGuard, ALearnedMacStaysWithItsPortWhileThatPortIsHeard) {
  ASSERT_TRUE(passes(*a_, ethernetFrame(kBroadcast, kStationBehindA, 60)));
  // b pretends to be the station behind a.
  EXPECT_FALSE(passes(*b_, ethernetFrame(kBroadcast, kStationBehindA, 60)));
  EXPECT_EQ(dropped(DropReason::MacOnOtherPort), 1u);
  send(*c_, frameDatagram(ethernetFrame(kStationBehindA, kMacC, 60)));
  EXPECT_EQ(a_->take().size(), 1u) << "still a's";
  EXPECT_TRUE(b_->take().empty());

  now_ += std::chrono::seconds(29);
  EXPECT_FALSE(passes(*b_, ethernetFrame(kBroadcast, kStationBehindA, 60)));
  now_ += std::chrono::seconds(1);  // a silent for 30 s: the station has moved
  EXPECT_TRUE(passes(*b_, ethernetFrame(kBroadcast, kStationBehindA, 60)));
  a_->take();
  send(*c_, frameDatagram(ethernetFrame(kStationBehindA, kMacC, 60)));
  EXPECT_EQ(b_->take().size(), 1u);
  EXPECT_TRUE(a_->take().empty());
}

using SpoofingAllowed = RelayTest;

// The MAC and the server's address: see the switching and DHCP tests.
TEST_F(SpoofingAllowed, ASessionMaySpeakFromAPeersAddress) {
  RelayConfig config;
  config.dhcp.emplace();
  config.sourceGuard = false;
  start(config);
  auto a = join(kMacA);
  auto b = join(kMacB);
  send(*a, frameDatagram(arpFrame({2, kGuestA, kAddressB, kAddressB})));
  EXPECT_EQ(b->take().size(), 1u);
  EXPECT_EQ(relay_->counters().droppedFor(DropReason::AddressInUse), 0u);
}

}  // namespace
}  // namespace tolvane::relay::testing
