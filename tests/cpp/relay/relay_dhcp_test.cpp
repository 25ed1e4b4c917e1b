// The relay as its segment's DHCP server: a guest behind a session is
// offered that session's address, and the request goes no further.
#include <gtest/gtest.h>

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
  dns[14 + 20 + 3] = 53;  // to port 53: not for a DHCP server
  send(*a_, frameDatagram(dns));
  EXPECT_EQ(b_->take().size(), 1u);
  EXPECT_EQ(relay_->dhcpAnswered(), 0u);
}

using RelayWithoutDhcp = RelayTest;

TEST_F(RelayWithoutDhcp, DhcpIsSwitchedLikeAnyFrame) {
  start();
  auto a = join(kMacA);
  auto b = join(kMacB);
  send(*a, frameDatagram(requestFrame({1})));
  EXPECT_EQ(b->take().size(), 1u);
  EXPECT_TRUE(a->take().empty());
}

}  // namespace
}  // namespace tolvane::relay::testing
