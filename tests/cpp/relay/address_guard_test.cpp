#include "relay/address_guard.h"

#include <gtest/gtest.h>

namespace tolvane::relay {
namespace {

Ipv4Address at(std::uint8_t last) { return {10, 0, 0, last}; }

TEST(AddressGuard, ClaimsStayWithinTheirBoundsAndAssignmentsWin) {
  AddressGuard guard(/*capacity=*/3, /*perPort=*/2);
  EXPECT_EQ(guard.claim(at(1), 1, true), AddressGuard::Claimed::Yes);
  EXPECT_EQ(guard.claim(at(2), 1, true), AddressGuard::Claimed::Yes);
  EXPECT_EQ(guard.claim(at(1), 1, true), AddressGuard::Claimed::Yes);  // refreshed: 2 is now the older
  EXPECT_EQ(guard.claim(at(3), 1, true), AddressGuard::Claimed::Yes);
  EXPECT_FALSE(guard.holder(at(2))) << "the port's least recently used claim gave way";
  EXPECT_EQ(guard.holder(at(1))->port, 1u);

  EXPECT_EQ(guard.claim(at(4), 2, true), AddressGuard::Claimed::Yes);
  EXPECT_EQ(guard.claim(at(5), 3, true), AddressGuard::Claimed::Full) << "no one else's claim is pushed out";
  EXPECT_EQ(guard.claims(), 3u);
  EXPECT_FALSE(guard.holder(at(5)));

  guard.assign(at(4), 3);  // the relay hands 4 to port 3: it leaves port 2
  EXPECT_TRUE(guard.holder(at(4))->assigned);
  EXPECT_EQ(guard.holder(at(4))->port, 3u);
  EXPECT_EQ(guard.claims(), 2u);

  guard.forgetPort(1);
  EXPECT_FALSE(guard.holder(at(1)));
  EXPECT_EQ(guard.claims(), 0u);
  EXPECT_EQ(guard.size(), 1u);
  guard.unassign(at(4), 2);
  EXPECT_TRUE(guard.holder(at(4))) << "only its assignee gives it back";
  guard.unassign(at(4), 3);
  EXPECT_EQ(guard.size(), 0u);
}

struct FrameCase {
  const char* name;
  Bytes frame;
  std::optional<Ipv4Address> claimed;
};

Bytes ethernet(std::initializer_list<std::uint8_t> afterSource) {
  Bytes frame(12, 0x02);
  frame.insert(frame.end(), afterSource);
  return frame;
}

TEST(ClaimedAddress, IsTheSenderOfArpAndTheSourceOfIpv4Only) {
  const std::initializer_list<std::uint8_t> arp = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 2, 2, 2, 2, 2, 2, 2,
                                                   10, 0, 0, 7, 0, 0, 0, 0, 0, 0, 10, 0, 0, 8};
  Bytes ipv4 = ethernet({0x08, 0x00, 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 9, 10, 0, 0, 1});
  Bytes tagged = ipv4;
  tagged.insert(tagged.begin() + 12, {0x81, 0x00, 0, 5});
  const Bytes reply = ethernet(arp);
  Bytes probe = reply;
  std::fill_n(probe.begin() + 28, 4, 0);
  const FrameCase cases[] = {
      {"Arp", reply, at(7)},
      {"Ipv4", ipv4, at(9)},
      {"TaggedIpv4", tagged, at(9)},
      {"ArpProbe", probe, std::nullopt},
      {"ShortArp", Bytes(reply.begin(), reply.end() - 1), std::nullopt},
      {"ShortIpv4", Bytes(ipv4.begin(), ipv4.end() - 1), std::nullopt},
      {"NotVersion4", ethernet({0x08, 0x00, 0x65, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 9, 10, 0, 0, 1}),
       std::nullopt},
      {"Ipv6", ethernet({0x86, 0xdd, 0x60, 0, 0, 0}), std::nullopt},
      {"TagOnly", ethernet({0x81, 0x00, 0, 5}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(claimedAddress(c.frame), c.claimed) << c.name;
}

}  // namespace
}  // namespace tolvane::relay
