// The DHCP server as a station of its own: which frames are its, and the
// ARP it speaks.
#include "relay/dhcp_server_port.h"

#include <gtest/gtest.h>

#include "relay/arp_packet.h"
#include "relay/dhcp_frames.h"

namespace tolvane::relay {
namespace {

using testing::ArpSpec;
using testing::arpFrame;
using testing::kGuest;
using testing::kServerIp;
using testing::kServerMac;
using testing::requestFrame;

// Stands for a different station on the network, such as a gateway; nothing in the settings refers
// to it.
constexpr MacAddress kOtherMac{0x52, 0x54, 0, 0, 0, 0x0b};
constexpr Ipv4Address kLeased{10, 0, 0, 2};
constexpr Ipv4Address kOtherIp{10, 0, 0, 3};

// Takes the frame by value, so the caller's copy stays intact and one valid frame can serve many
// mutations. The index must lie inside the frame.
Bytes withByte(Bytes frame, std::size_t at, std::uint8_t value) {
  frame[at] = value;
  return frame;
}

// Meant for sizes below the current one; a larger size would pad with zeros instead of cutting.
Bytes truncated(Bytes frame, std::size_t size) {
  frame.resize(size);
  return frame;
}

Bytes renewal(const MacAddress& mac, const Ipv4Address& ip) { return testing::renewalFrame(kLeased, mac, ip); }

Bytes ping(const MacAddress& mac) {
  Bytes frame(mac.begin(), mac.end());
  frame.insert(frame.end(), kGuest.begin(), kGuest.end());
  frame.insert(frame.end(), {0x08, 0x00, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
                             8, 0, 0, 0, 0, 0, 0, 0});
  return frame;
}

struct TrafficCase {
  const char* name;
  Bytes frame;
  ServerTraffic expected;
};

// The rows separate three outcomes: frames the server handles, frames sent to its MAC that it
// swallows as Absorbed, and frames left to others as None. The same malformed ARP is None when
// broadcast but Absorbed when sent to the server's MAC. DHCP is matched by the server's IP address
// even at another MAC, and a damaged cookie does not change the class. Six bytes holding just the
// server's MAC are no complete Ethernet header, so they give None.
TEST(DhcpServerPort, TakesWhatIsForTheServerAndLeavesTheRest) {
  const TrafficCase cases[] = {
      {"ArpBroadcastForTheServer", arpFrame({}), ServerTraffic::ArpRequest},
      {"ArpToTheServersMac", arpFrame({1, kGuest, kLeased, kServerIp, kServerMac}), ServerTraffic::ArpRequest},
      {"ArpForAnotherAddress", arpFrame({1, kGuest, kLeased, kOtherIp}), ServerTraffic::None},
      {"ArpToAnotherMacForTheServer", arpFrame({1, kGuest, kLeased, kServerIp, kOtherMac}), ServerTraffic::None},
      {"ArpReplyAboutTheServersAddress", arpFrame({2, kOtherMac, kServerIp, kLeased}), ServerTraffic::None},
      {"MalformedArpBroadcast", withByte(arpFrame({}), 18, 8), ServerTraffic::None},
      {"MalformedArpToTheServersMac", withByte(arpFrame({1, kGuest, {}, kServerIp, kServerMac}), 18, 8),
       ServerTraffic::Absorbed},
      {"TruncatedArpToTheServersMac", truncated(arpFrame({1, kGuest, {}, kServerIp, kServerMac}), 30),
       ServerTraffic::Absorbed},
      {"DhcpBroadcast", requestFrame({1}), ServerTraffic::Dhcp},
      {"DhcpUnicastToTheServer", renewal(kServerMac, kServerIp), ServerTraffic::Dhcp},
      // A gateway that also holds the server's address answered the ARP.
      {"DhcpToTheServersAddressAtAnotherMac", renewal(kOtherMac, kServerIp), ServerTraffic::Dhcp},
      {"DhcpUnicastToAnotherServer", renewal(kOtherMac, kOtherIp), ServerTraffic::None},
      {"DhcpToTheServersMacForAnotherAddress", renewal(kServerMac, kOtherIp), ServerTraffic::Absorbed},
      {"BrokenDhcpToTheServer", withByte(renewal(kServerMac, kServerIp), 42 + 236, 0), ServerTraffic::Dhcp},
      {"PingOfTheServer", ping(kServerMac), ServerTraffic::Absorbed},
      {"PingOfAnother", ping(kOtherMac), ServerTraffic::None},
      {"ShorterThanAHeader", Bytes(kServerMac.begin(), kServerMac.end()), ServerTraffic::None},
  };
  for (const auto& c : cases) EXPECT_EQ(serverTraffic(c.frame, DhcpSettings{}), c.expected) << c.name;
}

TEST(ArpPacket, ReadsRequestsAndRepliesAndRefusesTheRest) {
  const Bytes request = arpFrame({1, kGuest, kLeased, kServerIp});
  const auto parsed = parseArp(request);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->operation, ArpPacket::Operation::Request);
  EXPECT_EQ(parsed->senderMac, kGuest);
  EXPECT_EQ(parsed->senderAddress, kLeased);
  EXPECT_EQ(parsed->targetAddress, kServerIp);
  EXPECT_EQ(parseArp(arpFrame({2}))->operation, ArpPacket::Operation::Reply);

  struct Mutation {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  // ARP starts at byte 14: hardware type at 14, protocol at 16, the two lengths at 18 and 19,
  // operation at 20, sender MAC at 22. Setting byte 20 makes the operation 0x0101, which a parser
  // reading just the low byte would take for a request. Setting byte 22 to 0x01 turns on the group
  // bit, which no single station's address has.
  const Mutation mutations[] = {
      {"IPv4 ethertype", 13, 0x00},    {"hardware type 6", 15, 6}, {"protocol IPv6", 16, 0x86},
      {"hardware length 8", 18, 8},    {"protocol length 16", 19, 16}, {"operation 3", 21, 3},
      {"operation 0x0101", 20, 1},     {"group sender MAC", 22, 0x01},
  };
  for (const auto& m : mutations) EXPECT_FALSE(parseArp(withByte(request, m.at, m.value))) << m.name;
  EXPECT_FALSE(parseArp(arpFrame({1, MacAddress{}}))) << "all-zero sender MAC";
  // The request is exactly 42 bytes, 14 of Ethernet and 28 of ARP, so even the loss of the last
  // byte must be refused.
  for (std::size_t size = 0; size < request.size(); ++size)
    EXPECT_FALSE(parseArp(ByteView(request.data(), size))) << "truncated to " << size;
}

// Reads the reply back through parseArp to check that the roles are swapped: the address asked for
// becomes the sender's, paired with the server's MAC, and the asker becomes the target.
TEST(ArpPacket, TheReplyTellsTheAskerWhereTheAddressIs) {
  const auto request = parseArp(arpFrame({1, kGuest, kLeased, kServerIp}));
  ASSERT_TRUE(request);
  const Bytes reply = arpReply(*request, kServerMac);
  // The 42 bytes of content are padded to the Ethernet minimum of 60, not counting the frame check
  // sequence. The parse below also shows that trailing padding is accepted.
  ASSERT_EQ(reply.size(), 60u);
  const auto parsed = parseArp(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), Bytes(kGuest.begin(), kGuest.end())) << "to the asker";
  EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 12), Bytes(kServerMac.begin(), kServerMac.end()));
  EXPECT_EQ(parsed->operation, ArpPacket::Operation::Reply);
  EXPECT_EQ(parsed->senderMac, kServerMac);
  EXPECT_EQ(parsed->senderAddress, kServerIp);
  EXPECT_EQ(parsed->targetMac, kGuest);
  EXPECT_EQ(parsed->targetAddress, kLeased);
}

}  // namespace
}  // namespace tolvane::relay
