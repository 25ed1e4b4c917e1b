// The NAT port's egress policy on frames as guests send them: what passes,
// what is refused under which rule, what is none of its business; the
// rules' text; and the reset that answers a refused connection.
#include "relay/egress_policy.h"

#include <gtest/gtest.h>

#include "nat_frames.h"

namespace tolvane::relay {
namespace {

using test::GuestPacket;
using test::guestFrame;
using Kind = EgressVerdict::Kind;

constexpr Ipv4Address kGateway{10, 0, 0, 254};
constexpr Ipv4Address kDns{10, 0, 0, 253};
constexpr Ipv4Address kHostsOwn{203, 0, 113, 7};  // a public address the relay host holds

NatRule rule(std::string_view text, bool allow) { return std::get<NatRule>(parseNatRule(text, allow)); }

EgressPolicy policy() {
  EgressSettings settings;
  settings.gateway = kGateway;
  settings.dns = kDns;
  settings.rules = {rule("192.168.1.0/24:80,8000-8099", true), rule("198.51.100.128/25", false),
                    rule("203.0.113.7/32:443", true)};
  return EgressPolicy(settings, [](const Ipv4Address& a) { return a == kHostsOwn; });
}

struct Case {
  const char* name;
  GuestPacket packet;
  Kind kind;
  std::string_view rule = "";  // for Refuse
};

TEST(EgressPolicy, DecidesEachKindOfPacketByTheFirstRuleThatMatches) {
  const auto p = policy();
  const Case cases[] = {
      {"tcp to the internet", {.to = {198, 51, 100, 1}}, Kind::Pass},
      {"udp to the internet", {.protocol = 17, .to = {198, 51, 100, 1}, .port = 123}, Kind::Pass},
      {"ping to the internet", {.protocol = 1, .to = {198, 51, 100, 1}}, Kind::Pass},
      {"dns at the forwarder", {.protocol = 17, .to = kDns, .port = 53}, Kind::Pass},
      {"dns over tcp at the forwarder", {.to = kDns, .port = 53}, Kind::Pass},
      {"ping to the forwarder", {.protocol = 1, .to = kDns}, Kind::Pass},
      {"another port at the forwarder", {.to = kDns, .port = 80}, Kind::Refuse, "gateway"},
      {"ping to the gateway", {.protocol = 1, .to = kGateway}, Kind::Pass},
      {"dns at the gateway", {.protocol = 17, .to = kGateway, .port = 53}, Kind::Refuse, "gateway"},
      {"ssh to the gateway", {.to = kGateway, .port = 22}, Kind::Refuse, "gateway"},
      {"another address of the segment", {.protocol = 17, .to = {10, 0, 0, 9}, .port = 53}, Kind::Refuse, "gateway"},
      {"loopback", {.to = {127, 0, 0, 1}}, Kind::Refuse, "loopback"},
      {"the host's own address", {.protocol = 17, .to = kHostsOwn, .port = 53}, Kind::Refuse, "host"},
      {"the host's own address, allowed port", {.to = kHostsOwn, .port = 443}, Kind::Pass},
      {"cloud metadata", {.to = {169, 254, 169, 254}}, Kind::Refuse, "link_local"},
      {"10/8", {.to = {10, 1, 2, 3}}, Kind::Refuse, "private"},
      {"172.16/12", {.to = {172, 31, 255, 1}}, Kind::Refuse, "private"},
      {"just past 172.16/12", {.to = {172, 32, 0, 1}}, Kind::Pass},
      {"shared address space", {.to = {100, 64, 0, 1}}, Kind::Refuse, "private"},
      {"192.168/16", {.to = {192, 168, 2, 1}}, Kind::Refuse, "private"},
      {"allowed range, allowed port", {.to = {192, 168, 1, 5}, .port = 80}, Kind::Pass},
      {"allowed range, port in the allowed span", {.to = {192, 168, 1, 5}, .port = 8099}, Kind::Pass},
      {"allowed range, other port", {.to = {192, 168, 1, 5}, .port = 81}, Kind::Refuse, "private"},
      {"allowed range, ping (the rule names ports)", {.protocol = 1, .to = {192, 168, 1, 5}}, Kind::Refuse, "private"},
      {"denied range", {.to = {198, 51, 100, 200}, .port = 443}, Kind::Refuse, "deny 198.51.100.128/25"},
      {"denied range, ping", {.protocol = 1, .to = {198, 51, 100, 200}}, Kind::Refuse, "deny 198.51.100.128/25"},
      {"this network", {.to = {0, 1, 2, 3}}, Kind::Refuse, "reserved"},
      {"class E", {.protocol = 17, .to = {240, 0, 0, 1}}, Kind::Refuse, "reserved"},
      {"a fragment", {.protocol = 17, .to = {198, 51, 100, 1}, .fragment = 0x2000}, Kind::Refuse, "fragment"},
      {"a later fragment", {.protocol = 17, .to = {127, 0, 0, 1}, .fragment = 0x0010}, Kind::Refuse, "fragment"},
      // Only a SYN makes the stack open a host connection.
      {"an ack to loopback", {.to = {127, 0, 0, 1}, .tcpFlags = 0x10}, Kind::Pass},
      {"a syn-ack to loopback", {.to = {127, 0, 0, 1}, .tcpFlags = 0x12}, Kind::Pass},
      {"limited broadcast", {.protocol = 17, .to = {255, 255, 255, 255}, .port = 67}, Kind::Ignore},
      {"the segment's broadcast", {.protocol = 17, .to = {10, 0, 0, 255}, .port = 137}, Kind::Ignore},
      {"multicast", {.protocol = 17, .to = {224, 0, 0, 251}, .port = 5353}, Kind::Ignore},
      {"an echo reply", {.protocol = 1, .to = {127, 0, 0, 1}, .icmpType = 0}, Kind::Ignore},
      {"another protocol", {.protocol = 47, .to = {127, 0, 0, 1}}, Kind::Ignore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = guestFrame(c.packet);
    const EgressVerdict v = p.decide(frame);
    ASSERT_EQ(static_cast<int>(v.kind), static_cast<int>(c.kind));
    if (c.kind == Kind::Refuse) EXPECT_EQ(p.ruleNames()[v.rule], c.rule);
    const bool syn = c.packet.protocol == 6 && c.packet.tcpFlags == 0x02;
    if (c.kind == Kind::Pass) EXPECT_EQ(v.newConnection, syn);
    if (c.kind == Kind::Refuse && c.rule != "fragment") EXPECT_EQ(v.tcpSyn, syn);
  }
}

TEST(EgressPolicy, RefusesHeadersThatDoNotHoldTogetherAndIgnoresWhatIsNotIpv4) {
  const auto p = policy();
  const auto decide = [&](Bytes f) { return p.decide(f); };
  Bytes good = guestFrame({});
  struct Broken {
    const char* name;
    std::function<void(Bytes&)> change;
    Kind kind;
  };
  const Broken cases[] = {
      {"total length beyond the frame", [](Bytes& f) { f[17] = 200; }, Kind::Refuse},
      {"total length inside the header", [](Bytes& f) { f[17] = 10; }, Kind::Refuse},
      {"header length below 20", [](Bytes& f) { f[14] = 0x44; }, Kind::Refuse},
      {"IPv6 in an IPv4 frame", [](Bytes& f) { f[14] = 0x65; }, Kind::Refuse},
      {"TCP header cut short", [](Bytes& f) { f.resize(14 + 20 + 10); f[17] = 30; }, Kind::Refuse},
      {"IPv4 header cut short", [](Bytes& f) { f.resize(30); }, Kind::Refuse},
      {"IPv6", [](Bytes& f) { f[12] = 0x86; f[13] = 0xDD; }, Kind::Ignore},
      {"ARP", [](Bytes& f) { f[12] = 0x08; f[13] = 0x06; }, Kind::Pass},
      {"no Ethernet header", [](Bytes& f) { f.resize(13); }, Kind::Ignore},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = good;
    c.change(f);
    const EgressVerdict v = decide(f);
    EXPECT_EQ(static_cast<int>(v.kind), static_cast<int>(c.kind));
    if (c.kind == Kind::Refuse) EXPECT_EQ(p.ruleNames()[v.rule], "malformed");
  }
}

TEST(EgressPolicy, ParsesRulesAndSaysWhatIsWrongWithABadOne) {
  const NatRule r = rule("192.168.0.0/16:22,8000-8099", true);
  EXPECT_EQ(r.network, 0xC0A80000u);
  EXPECT_EQ(r.mask, 0xFFFF0000u);
  EXPECT_EQ(r.ports, (std::vector<PortRange>{{22, 22}, {8000, 8099}}));
  EXPECT_EQ(rule("203.0.113.9", false).mask, 0xFFFFFFFFu);
  EXPECT_EQ(rule("0.0.0.0/0:25", false).mask, 0u);
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "10.0.0.0/8:", "10.0.0.0/8:0", "10.0.0.0/8:70000",
                          "10.0.0.0/8:90-80", "10.0.0.0/8:80,", "10.0.0.0/8:x", "10.1.0.0/8"}) {
    SCOPED_TRACE(bad);
    const auto parsed = parseNatRule(bad, true);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_NE(std::get<std::string>(parsed).find("--nat-allow"), std::string::npos);
  }
}

TEST(EgressPolicy, AnswersARefusedConnectionWithAResetTheGuestAccepts) {
  const Bytes syn = guestFrame({.to = {127, 0, 0, 1}, .port = 8080, .seq = 0xFFFFFFFF});
  const Bytes reset = tcpResetFor(syn);
  ASSERT_EQ(reset.size(), 54u);
  EXPECT_TRUE(std::equal(syn.begin() + 6, syn.begin() + 12, reset.begin()));  // to the guest's MAC
  EXPECT_TRUE(std::equal(syn.begin(), syn.begin() + 6, reset.begin() + 6));   // from the gateway's
  EXPECT_TRUE(std::equal(syn.begin() + 30, syn.begin() + 34, reset.begin() + 26));  // from the address tried
  EXPECT_TRUE(std::equal(syn.begin() + 26, syn.begin() + 30, reset.begin() + 30));
  EXPECT_EQ(test::onesSum(reset, 14, 34), 0) << "IPv4 checksum";
  std::uint32_t pseudo = 0;
  for (std::size_t i = 26; i < 34; i += 2) pseudo += std::uint32_t(reset[i]) << 8 | reset[i + 1];
  EXPECT_EQ(test::onesSum(reset, 34, 54, pseudo + 6 + 20), 0) << "TCP checksum";
  EXPECT_EQ(reset[34 + 13], 0x14) << "RST and ACK";
  EXPECT_EQ(reset[34] << 8 | reset[35], 8080);
  EXPECT_EQ(reset[36] << 8 | reset[37], 40000);
  // The SYN's sequence number plus one, wrapping.
  EXPECT_EQ((std::vector<std::uint8_t>(reset.begin() + 42, reset.begin() + 46)), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace tolvane::relay
