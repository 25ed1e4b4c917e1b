// The relay as its segment's DHCP server: a guest behind a session is
// offered that session's address, and the request goes no further; the
// server answers ARP for its own address and takes unicast there.
#include <gtest/gtest.h>

#include "relay/arp_packet.h"
#include "relay/dhcp_frames.h"
#include "relay/relay_fixture.h"

namespace tolvane::relay::testing {
namespace {

class RelayDhcp : public RelayTest {
 protected:
  void SetUp() override {
    RelayConfig config;
    config.dhcp.emplace();
    config.dhcp->router = Ipv4Address{10, 0, 0, 1};
    start(config);
    a_ = join(kMacA);  // 10.0.0.2
    b_ = join(kMacB);  // 10.0.0.3
  }

  std::shared_ptr<FakeSession> a_, b_;
};

// The yiaddr of a reply frame that came as one Frame datagram.
Ipv4Address offered(const Bytes& datagram) {
  EXPECT_EQ(datagram.at(0), 0x01);
  // One byte of datagram kind, 14 of Ethernet, 20 of IPv4 without options and 8 of UDP put the
  // BOOTP message at 43; yiaddr lies 16 into it, at 59 to 62. at() throws on a datagram that is
  // too short.
  const std::size_t bootp = 1 + 14 + 20 + 8;
  return {datagram.at(bootp + 16), datagram.at(bootp + 17), datagram.at(bootp + 18), datagram.at(bootp + 19)};
}

TEST_F(RelayDhcp, AGuestIsOfferedItsSessionsAddressAndOthersHearNothing) {
  // The guest's own MAC differs from the one its client registered.
  send(*b_, frameDatagram(requestFrame({1}, kGuest)));
  const auto toB = b_->take();
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(offered(toB[0]), (Ipv4Address{10, 0, 0, 3}));
  EXPECT_TRUE(a_->take().empty());

  send(*b_, frameDatagram(requestFrame({3, 0, {}, Ipv4Address{10, 0, 0, 3}, Ipv4Address{10, 0, 0, 1}}, kGuest)));
  const auto acked = b_->take();
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(offered(acked[0]), (Ipv4Address{10, 0, 0, 3}));
  EXPECT_TRUE(a_->take().empty());
  EXPECT_EQ(relay_->dhcpAnswered(), 2u);
}

TEST_F(RelayDhcp, OtherTrafficIsSwitchedAsBefore) {
  Bytes dns = requestFrame({1});
  // This is the low byte of the UDP destination port; the high byte is 0 for 67 and 53 alike, so
  // changing one byte is enough.
  dns[14 + 20 + 3] = 53;  // to port 53: not for a DHCP server
  send(*a_, frameDatagram(dns));
  EXPECT_EQ(b_->take().size(), 1u);
  EXPECT_EQ(relay_->dhcpAnswered(), 0u);
}

// The server is a station of its own: a renewing client ARPs for the
// server identifier and sends its REQUEST there by unicast (RFC 2131
// 4.4.5), and hears nothing unless something owns that address.
constexpr Ipv4Address kAddressA{10, 0, 0, 2};
constexpr Ipv4Address kAddressB{10, 0, 0, 3};

Bytes frameOf(const Bytes& datagram) { return Bytes(datagram.begin() + 1, datagram.end()); }

bool isArpReplyFromServer(const Bytes& frame, const MacAddress& to) {
  const auto arp = parseArp(frame);
  return arp && arp->operation == ArpPacket::Operation::Reply && arp->senderMac == kServerMac &&
         arp->senderAddress == kServerIp && std::equal(to.begin(), to.end(), frame.begin());
}

struct ArpCase {
  const char* name;
  Bytes frame;  // from b's guest
  bool answered;
};

// The cases run one after the other on one relay, so both queues are emptied in each round and the
// final count of 3 is the number of cases marked true.
TEST_F(RelayDhcp, AnswersArpForTheServersAddressOnly) {
  const ArpCase cases[] = {
      {"BroadcastForTheServer", arpFrame({1, kGuest, kAddressB, kServerIp}), true},
      {"ToTheServersMac", arpFrame({1, kGuest, kAddressB, kServerIp, kServerMac}), true},
      {"ProbeOfTheServersAddress", arpFrame({1, kGuest, {}, kServerIp}), true},
      {"ForAnotherAddress", arpFrame({1, kGuest, kAddressB, kAddressA}), false},
      {"MalformedForTheServer", [] {
         Bytes f = arpFrame({1, kGuest, kAddressB, kServerIp});
         // Offset 18 is 14 of Ethernet plus 4 of ARP. Ethernet addresses have a length of 6, so
         // with 8 the relay does not take the frame for a question to the server and passes it on.
         f[18] = 8;  // hardware address length
         return f;
       }(), false},
  };
  for (const auto& c : cases) {
    send(*b_, frameDatagram(c.frame));
    const auto toB = b_->take();
    const auto toA = a_->take();
    if (c.answered) {
      ASSERT_EQ(toB.size(), 1u) << c.name;
      EXPECT_TRUE(isArpReplyFromServer(frameOf(toB[0]), kGuest)) << c.name;
      EXPECT_TRUE(toA.empty()) << c.name << ": nobody else is asked";
    } else {
      EXPECT_TRUE(toB.empty()) << c.name;
      ASSERT_EQ(toA.size(), 1u) << c.name << ": switched as any frame";
      EXPECT_EQ(frameOf(toA[0]), c.frame) << c.name;
    }
  }
  EXPECT_EQ(relay_->arpAnswered(), 3u);
}

TEST_F(RelayDhcp, AUnicastRenewalIsAckedByUnicastToTheClient) {
  send(*b_, frameDatagram(renewalFrame(kAddressB, kServerMac, kServerIp)));
  const auto toB = b_->take();
  ASSERT_EQ(toB.size(), 1u);
  const Bytes ack = frameOf(toB[0]);
  EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 6), Bytes(kGuest.begin(), kGuest.end()));
  EXPECT_EQ(Bytes(ack.begin() + 6, ack.begin() + 12), Bytes(kServerMac.begin(), kServerMac.end()));
  // The IPv4 source and destination lie at 26 and 30, that is 12 and 16 into the header after 14
  // bytes of Ethernet.
  EXPECT_EQ(Bytes(ack.begin() + 26, ack.begin() + 34), (Bytes{10, 0, 0, 1, 10, 0, 0, 3}));
  EXPECT_EQ(offered(toB[0]), kAddressB);
  // 236 fixed BOOTP bytes and 4 of magic cookie make 240. The message type is the first option,
  // and its value follows a code and a length byte, at 284 in all.
  EXPECT_EQ(ack.at(14 + 20 + 8 + 240 + 2), 5) << "an ACK";
  EXPECT_TRUE(a_->take().empty());
  EXPECT_EQ(relay_->dhcpAnswered(), 1u);
}

TEST_F(RelayDhcp, DhcpToAnotherAddressIsSwitchedNotAnswered) {
  const Bytes toA = renewalFrame(kAddressB, kMacA, kAddressA);
  send(*b_, frameDatagram(toA));
  const auto got = a_->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(frameOf(got[0]), toA);
  EXPECT_TRUE(b_->take().empty());
  EXPECT_EQ(relay_->dhcpAnswered(), 0u);
}

TEST_F(RelayDhcp, NothingElseSentToTheServersMacGoesAnywhere) {
  Bytes ping = ethernetFrame(kServerMac, kGuest, 60);
  send(*b_, frameDatagram(ping));
  // DHCP, but with a's address as IPv4 destination under the server's MAC: it gets no answer and
  // is not switched to a either.
  send(*b_, frameDatagram(renewalFrame(kAddressB, kServerMac, kAddressA)));
  EXPECT_TRUE(a_->take().empty());
  EXPECT_TRUE(b_->take().empty());
  EXPECT_EQ(relay_->dhcpAnswered(), 0u);
}

TEST_F(RelayDhcp, TheServersMacIsNoSessionsMac) {
  // Learning the server's MAC from a frame would tie it to b's session, so the frame is dropped as
  // MacInUse and the table keeps its two entries.
  send(*b_, frameDatagram(ethernetFrame(kBroadcast, kServerMac, 60)));
  EXPECT_TRUE(a_->take().empty());
  EXPECT_EQ(relay_->counters().droppedFor(DropReason::MacInUse), 1u);
  EXPECT_EQ(relay_->learnedMacCount(), 2u) << "only the two registrations";

  auto c = connect();
  send(*c, registerDatagram(kServerMac));
  EXPECT_TRUE(c->take().empty()) << "no Assigned";
  EXPECT_EQ(relay_->counters().registrationsRefused, 1u);
  EXPECT_EQ(relay_->registeredCount(), 2u);
}

// Only where spoofing is allowed: otherwise a session's frames from the
// server's address are dropped (see relay_source_guard_test.cpp).
TEST_F(RelayDhcp, AStationThatHoldsTheServersAddressAnswersForItWhileItIsThereWhenSpoofingIsAllowed) {
  relay_->stop();
  RelayConfig config;
  config.dhcp.emplace();
  config.dhcp->router = Ipv4Address{10, 0, 0, 1};
  config.sourceGuard = false;
  start(config);
  a_ = join(kMacA);
  b_ = join(kMacB);
  // a's guest announces 10.0.0.1 as its own (a gratuitous ARP).
  const Bytes announcement = arpFrame({1, kMacA, kServerIp, kServerIp});
  send(*a_, frameDatagram(announcement));
  EXPECT_EQ(b_->take().size(), 1u);
  const Bytes ask = arpFrame({1, kGuest, kAddressB, kServerIp});
  send(*b_, frameDatagram(ask));
  EXPECT_TRUE(b_->take().empty()) << "the relay left the answer to a";
  ASSERT_EQ(a_->take().size(), 1u);
  // A DHCP client there still reaches the server by its address.
  send(*b_, frameDatagram(renewalFrame(kAddressB, kMacA, kServerIp)));
  EXPECT_EQ(b_->take().size(), 1u);
  EXPECT_TRUE(a_->take().empty());

  a_->end("gone");
  pump();
  send(*b_, frameDatagram(ask));
  const auto toB = b_->take();
  ASSERT_EQ(toB.size(), 1u) << "a has left the segment";
  EXPECT_TRUE(isArpReplyFromServer(frameOf(toB[0]), kGuest));
}

class RelayDhcpBesideAHost : public RelayTest {
 protected:
  void SetUp() override {
    RelayConfig config;
    config.dhcp.emplace();
    // Reads hostHolds_ on every call, so a test can change the host's answer midway, while looks_
    // counts how often the relay asks.
    config.hostHoldsAddress = [this](const Ipv4Address& address) {
      ++looks_;
      return hostHolds_ && address == kServerIp;
    };
    start(config);
    a_ = join(kMacA);
    b_ = join(kMacB);
  }

  bool hostHolds_ = true;
  int looks_ = 0;
  std::shared_ptr<FakeSession> a_, b_;
};

TEST_F(RelayDhcpBesideAHost, TheHostHoldingTheServersAddressAnswersForIt) {
  const Bytes ask = arpFrame({1, kGuest, kAddressB, kServerIp});
  send(*b_, frameDatagram(ask));
  send(*b_, frameDatagram(ask));
  EXPECT_TRUE(b_->take().empty());
  EXPECT_EQ(a_->take().size(), 2u) << "switched on (to the TAP port too, where there is one)";
  EXPECT_EQ(looks_, 1) << "the host's addresses are read at most once a second";

  hostHolds_ = false;  // the operator took the address away
  // The relay keeps the last look for a second, so without this step it would still go by the old
  // answer and leave b without a reply.
  now_ += std::chrono::seconds(1);
  send(*b_, frameDatagram(ask));
  const auto toB = b_->take();
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_TRUE(isArpReplyFromServer(frameOf(toB[0]), kGuest));
  EXPECT_EQ(looks_, 2);
}

using RelayWithoutDhcp = RelayTest;

TEST_F(RelayWithoutDhcp, DhcpIsSwitchedLikeAnyFrame) {
  // With no dhcp setting the request goes to the other session like a broadcast and does not come
  // back to its sender.
  start();
  auto a = join(kMacA);
  auto b = join(kMacB);
  send(*a, frameDatagram(requestFrame({1})));
  EXPECT_EQ(b->take().size(), 1u);
  EXPECT_TRUE(a->take().empty());
}

}  // namespace
}  // namespace tolvane::relay::testing
