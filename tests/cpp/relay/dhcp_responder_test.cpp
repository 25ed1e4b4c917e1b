/*
 * Checks the DHCP responder from both ends, with frames built byte by byte and replies decoded
 * independently of the code under test. In the answer tests a request frame goes through
 * parseDhcpRequest and answerDhcp, and decode then reads the reply back into a Reply for
 * comparison with the table row. The parse tests damage a valid frame one byte at a time, or cut
 * it short, and expect a refusal. The last test separates recognising traffic meant for a DHCP
 * server from being able to parse it.
 */
#include "relay/dhcp_responder.h"

#include <gtest/gtest.h>

#include <map>

#include "relay/dhcp_frames.h"

namespace tolvane::relay {
namespace {

using testing::checksum;
using testing::kGuest;
using testing::requestFrame;
using testing::RequestSpec;

constexpr Ipv4Address kAssigned{10, 0, 0, 7};
// Serves both as an address the session does not own and as the identifier of a different DHCP
// server.
constexpr Ipv4Address kOther{10, 0, 0, 9};

// Reads a big-endian value, as network headers store them; the caller must make sure that at + 1
// is inside the buffer.
std::uint16_t read16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

// What a client reads from a reply.
struct Reply {
  MacAddress ethernetDestination{};
  Ipv4Address ipSource{};
  Ipv4Address ipDestination{};
  Ipv4Address yiaddr{};
  std::map<std::uint8_t, Bytes> options;
  // Covers more than the two checksums: the ports must be 67 to 68 and the UDP datagram must end
  // exactly where the frame does.
  bool checksumsValid = false;
};

// Uses fixed offsets, which hold for an IPv4 header without options: Ethernet takes bytes 0 to 13,
// IPv4 14 to 33, UDP 34 to 41, and BOOTP starts at 42.
Reply decode(const Bytes& frame) {
  Reply reply;
  EXPECT_GE(frame.size(), 14u + 20 + 8 + 300);
  std::copy_n(frame.begin(), 6, reply.ethernetDestination.begin());
  std::copy_n(frame.begin() + 26, 4, reply.ipSource.begin());
  std::copy_n(frame.begin() + 30, 4, reply.ipDestination.begin());
  const std::size_t udp = 34;
  const std::uint16_t udpLength = read16(frame, udp + 4);
  // The UDP checksum also covers a pseudo-header: protocol 17, the UDP length, and the source and
  // destination addresses, which are the four 16-bit words at bytes 26 to 33.
  std::uint32_t pseudo = 17 + udpLength;
  for (std::size_t i = 26; i < 34; i += 2) pseudo += read16(frame, i);
  // Summing data together with its own stored checksum gives 0xffff when it is intact, and the
  // complement that checksum() returns is then 0.
  reply.checksumsValid = checksum(frame.data() + 14, 20) == 0 &&
                         checksum(frame.data() + udp, udpLength, pseudo) == 0 && read16(frame, udp) == 67 &&
                         read16(frame, udp + 2) == 68 && udp + udpLength == frame.size();
  const std::size_t bootp = udp + 8;
  EXPECT_EQ(frame[bootp], 2);
  std::copy_n(frame.begin() + bootp + 16, 4, reply.yiaddr.begin());
  // Options follow the 236 fixed bytes and the 4-byte cookie. Code 255 ends them, and code 0 is
  // padding without a length byte, so it must advance by one only.
  for (std::size_t p = bootp + 240; p < frame.size() && frame[p] != 255;) {
    if (frame[p] == 0) {
      ++p;
      continue;
    }
    reply.options[frame[p]] = Bytes(frame.begin() + p + 2, frame.begin() + p + 2 + frame[p + 1]);
    p += 2 + frame[p + 1];
  }
  return reply;
}

// The server address keeps its default, which the tests expect to be 10.0.0.1. The lease time and
// MTU show up in replies as big-endian bytes: 600 is 0x0258 and 1400 is 0x0578.
DhcpSettings settings() {
  DhcpSettings s;
  s.router = Ipv4Address{10, 0, 0, 1};
  s.dns = {{10, 0, 0, 1}, {9, 9, 9, 9}};
  s.leaseTime = std::chrono::seconds(600);
  s.interfaceMtu = 1400;
  return s;
}

struct AnswerCase {
  const char* name;
  RequestSpec request;
  // DHCP message type: 2 is OFFER, 5 is ACK and 6 is NAK.
  std::optional<std::uint8_t> replyType;  // none: no answer
  Ipv4Address yiaddr;
  Ipv4Address ipDestination;
};

class DhcpAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DhcpAnswerTest, AnswersAsAServerForTheSessionsAddress) {
  const auto& param = GetParam();
  const auto request = parseDhcpRequest(requestFrame(param.request));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->clientMac, kGuest);
  // The four bytes that requestFrame writes at BOOTP offset 4, read in network order.
  EXPECT_EQ(request->transactionId, 0xdeadbeefu);
  const auto answer = answerDhcp(*request, kAssigned, settings());
  if (!param.replyType) {
    EXPECT_FALSE(answer);
    return;
  }
  ASSERT_TRUE(answer);
  // Not const because operator[] on the map may insert; an option missing from the reply then
  // reads as empty bytes and fails its comparison.
  Reply reply = decode(*answer);
  EXPECT_TRUE(reply.checksumsValid);
  EXPECT_EQ(reply.options[53], Bytes{*param.replyType});
  EXPECT_EQ(reply.options[54], (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(reply.ipSource, (Ipv4Address{10, 0, 0, 1}));
  EXPECT_EQ(reply.yiaddr, param.yiaddr);
  EXPECT_EQ(reply.ipDestination, param.ipDestination);
  const bool broadcast = param.ipDestination == Ipv4Address{255, 255, 255, 255};
  const MacAddress everyone{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(reply.ethernetDestination, broadcast ? everyone : kGuest);
  if (*param.replyType == 6) return;  // a NAK carries nothing else
  EXPECT_EQ(reply.options[1], (Bytes{255, 255, 255, 0}));
  EXPECT_EQ(reply.options[3], (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(reply.options[6], (Bytes{10, 0, 0, 1, 9, 9, 9, 9}));
  EXPECT_EQ(reply.options[26], (Bytes{0x05, 0x78}));
  // The INFORM row expects a zero yiaddr: the client already has an address, so no lease time is
  // checked.
  if (param.yiaddr != Ipv4Address{}) {
    EXPECT_EQ(reply.options[51], (Bytes{0, 0, 2, 0x58}));
  }
}

constexpr Ipv4Address kServer{10, 0, 0, 1};
constexpr Ipv4Address kBroadcast{255, 255, 255, 255};

// The request braces fill RequestSpec in order: type, flags, ciaddr, requested, serverId. Flag
// 0x8000 is the client's wish for a broadcast reply. A renewal names its address in ciaddr, while
// the other REQUEST rows name it in the requested option.
INSTANTIATE_TEST_SUITE_P(
    Cases, DhcpAnswerTest,
    ::testing::Values(
        AnswerCase{"DiscoverGetsAnOfferAtTheOfferedAddress", {1}, 2, kAssigned, kAssigned},
        AnswerCase{"DiscoverAskingForBroadcast", {1, 0x8000}, 2, kAssigned, kBroadcast},
        AnswerCase{"RequestOfTheOfferIsAcked", {3, 0, {}, kAssigned, kServer}, 5, kAssigned, kAssigned},
        AnswerCase{"RequestOnRebootIsAcked", {3, 0, {}, kAssigned, std::nullopt}, 5, kAssigned, kAssigned},
        AnswerCase{"RenewalFromTheAddressIsAcked", {3, 0, kAssigned, std::nullopt, std::nullopt}, 5, kAssigned,
                   kAssigned},
        AnswerCase{"RequestOfAnotherAddressIsRefused", {3, 0, {}, kOther, std::nullopt}, 6, {}, kBroadcast},
        AnswerCase{"RenewalOfAnotherAddressIsRefused", {3, 0, kOther, std::nullopt, std::nullopt}, 6, {}, kBroadcast},
        AnswerCase{"RequestForAnotherServerIsLeftAlone", {3, 0, {}, kAssigned, kOther}, std::nullopt, {}, {}},
        AnswerCase{"ReleaseIsNotAnswered", {7, 0, kAssigned}, std::nullopt, {}, {}},
        AnswerCase{"DeclineIsNotAnswered", {4, 0, {}, kAssigned, kServer}, std::nullopt, {}, {}},
        AnswerCase{"InformGetsTheSettingsOnly", {8, 0, kAssigned}, 5, {}, kAssigned}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames that are not a client's DHCP message, or are broken, give nothing.
TEST(DhcpParseTest, RefusesEverythingElse) {
  const Bytes valid = requestFrame({1});
  ASSERT_TRUE(parseDhcpRequest(valid));
  struct Mutation {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  // Offsets count from the start of the Ethernet frame. Options begin at 42 + 240 with the message
  // type option, so 42 + 241 is its length and 42 + 242 its value. A length of 0xf0 claims 240
  // bytes where only a few remain.
  const Mutation mutations[] = {
      {"not IPv4 ethertype", 12, 0x86},   {"IPv6 version", 14, 0x65},      {"header length 4", 14, 0x44},
      {"a fragment", 20, 0x20},            {"TCP", 23, 6},                  {"bad header checksum", 24, 0x12},
      {"from port 67", 35, 67},            {"to port 68", 37, 68},          {"UDP length past the end", 38, 0xff},
      {"BOOTREPLY", 42, 2},                {"hardware type 6", 43, 6},      {"bad magic cookie", 42 + 236, 98},
      {"server message type", 42 + 242, 2}, {"unknown message type", 42 + 242, 9},
      {"option length past the end", 42 + 241, 0xf0},
  };
  for (const auto& m : mutations) {
    Bytes frame = valid;
    frame[m.at] = m.value;
    // Changes inside the IPv4 header keep its checksum right, so that each
    // is refused for its own reason; only the checksum case breaks it.
    if (m.at >= 14 && m.at < 34 && m.at != 24 && (frame[14] >> 4) == 4 && (frame[14] & 0xf) >= 5) {
      // The checksum field must be zero while the sum is taken. The UDP checksum needs no such
      // repair, since requestFrame leaves it 0, which in IPv4 means that none was computed.
      frame[24] = frame[25] = 0;
      const auto sum = checksum(frame.data() + 14, 20);
      frame[24] = static_cast<std::uint8_t>(sum >> 8);
      frame[25] = static_cast<std::uint8_t>(sum);
    }
    EXPECT_FALSE(parseDhcpRequest(frame)) << m.name;
  }
  // Every truncation (the IPv4 length then claims more than there is).
  for (std::size_t size = 0; size < valid.size(); ++size)
    EXPECT_FALSE(parseDhcpRequest(ByteView(valid.data(), size))) << "truncated to " << size;
}

TEST(DhcpParseTest, TellsDhcpServerTrafficApart) {
  EXPECT_TRUE(isDhcpServerTraffic(requestFrame({1})));
  Bytes broken = requestFrame({1});
  broken[42 + 236] = 0;  // no magic cookie: still for a DHCP server, though not parsed
  EXPECT_TRUE(isDhcpServerTraffic(broken));
  EXPECT_FALSE(parseDhcpRequest(broken));
  Bytes other = requestFrame({1});
  // Low byte of the UDP destination port, turning 67 into 53.
  other[37] = 53;  // DNS
  EXPECT_FALSE(isDhcpServerTraffic(other));
}

}  // namespace
}  // namespace tolvane::relay
