// Which frames share a flow: the ones a receiver must keep in order and a
// fair queue must serve together, and no others.
#include "protocol/flow_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::protocol {
namespace {

struct Packet {
  std::uint8_t mac = 1;       // last byte of the source MAC
  std::uint16_t type = 0x0800;
  std::uint8_t protocol = 6;  // TCP
  std::uint8_t src = 2, dst = 3;
  std::uint16_t srcPort = 1000, dstPort = 80;
  std::uint16_t fragment = 0;  // IPv4 flags and offset
  bool vlan = false;
  std::size_t truncateTo = 0;  // 0: whole
};

Bytes frameOf(const Packet& p) {
  Bytes f = {0x52, 0x54, 0, 0, 0, 9, 0x52, 0x54, 0, 0, 0, p.mac};
  if (p.vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x05});
  f.push_back(static_cast<std::uint8_t>(p.type >> 8));
  f.push_back(static_cast<std::uint8_t>(p.type));
  if (p.type == 0x0800) {
    Bytes ip = {0x45, 0, 0, 40, 0, 1, static_cast<std::uint8_t>(p.fragment >> 8),
                static_cast<std::uint8_t>(p.fragment), 64, p.protocol, 0, 0,
                10, 0, 0, p.src, 10, 0, 0, p.dst};
    f.insert(f.end(), ip.begin(), ip.end());
  } else if (p.type == 0x86DD) {
    Bytes ip(40, 0);
    ip[0] = 0x60;
    ip[6] = p.protocol;
    ip[23] = p.src;
    ip[39] = p.dst;
    f.insert(f.end(), ip.begin(), ip.end());
  }
  for (std::uint16_t port : {p.srcPort, p.dstPort}) {
    f.push_back(static_cast<std::uint8_t>(port >> 8));
    f.push_back(static_cast<std::uint8_t>(port));
  }
  f.resize(f.size() + 16, 0);
  if (p.truncateTo != 0) f.resize(p.truncateTo);
  return f;
}

struct Case {
  std::string name;
  Packet a, b;
  bool sameFlow;
};

TEST(FlowKeyTest, FramesShareAFlowExactlyWhenTheirTupleOrSourceMacDoes) {
  const Packet tcp{};
  Packet otherPort = tcp;
  otherPort.srcPort = 1001;
  Packet udp = tcp;
  udp.protocol = 17;
  Packet otherMacSameTuple = tcp;
  otherMacSameTuple.mac = 7;
  Packet icmp = tcp;
  icmp.protocol = 1;
  Packet icmpOtherHosts = icmp;
  icmpOtherHosts.dst = 9;
  Packet icmpOtherMac = icmp;
  icmpOtherMac.mac = 7;
  Packet arp = tcp;
  arp.type = 0x0806;
  Packet laterFragment = tcp;
  laterFragment.fragment = 0x00b9;
  laterFragment.srcPort = 5555;  // not ports: a later fragment's payload
  Packet firstFragment = tcp;
  firstFragment.fragment = 0x2000;
  Packet tagged = tcp;
  tagged.vlan = true;
  Packet taggedOtherPort = otherPort;
  taggedOtherPort.vlan = true;
  Packet v6 = tcp;
  v6.type = 0x86DD;
  Packet v6OtherPort = v6;
  v6OtherPort.dstPort = 81;
  Packet shortTcp = tcp;
  shortTcp.truncateTo = 14 + 20 + 2;  // ports cut off
  Packet runt = tcp;
  runt.truncateTo = 9;

  const std::vector<Case> cases = {
      {"same tuple", tcp, tcp, true},
      {"other port", tcp, otherPort, false},
      {"udp apart from tcp", tcp, udp, false},
      {"tuple, not the sender's MAC", tcp, otherMacSameTuple, true},
      {"icmp is the source MAC's", icmp, icmpOtherHosts, true},
      {"icmp of another MAC", icmp, icmpOtherMac, false},
      {"arp with the MAC's other traffic", arp, icmp, true},
      {"icmp apart from tcp", icmp, tcp, false},
      {"a later fragment is the MAC's", laterFragment, icmp, true},
      {"a first fragment too", firstFragment, icmp, true},
      {"behind a vlan tag", tagged, tcp, true},
      {"tagged, other port", tagged, taggedOtherPort, false},
      {"ipv6 tuple", v6, v6, true},
      {"ipv6 other port", v6, v6OtherPort, false},
      {"ports cut off", shortTcp, icmp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flowOf(frameOf(c.a)) == flowOf(frameOf(c.b)), c.sameFlow);
  }
  // Whatever is left of a frame has a flow, and the seed changes every key.
  (void)flowOf(frameOf(runt));
  (void)flowOf(Bytes{});
  EXPECT_NE(flowOf(frameOf(tcp), 1), flowOf(frameOf(tcp), 2));
}

}  // namespace
}  // namespace tolvane::protocol
