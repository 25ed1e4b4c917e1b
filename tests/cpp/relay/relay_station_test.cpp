// The relay's own station: which frames it takes, and what it answers.
#include "relay/relay_station.h"

#include <gtest/gtest.h>

#include <string>

#include "relay/arp_packet.h"
#include "relay/dhcp_frames.h"

namespace tolvane::relay {
namespace {

using testing::arpFrame;
using testing::kGuest;
using testing::kServerIp;
using testing::kServerMac;
using testing::renewalFrame;
using testing::requestFrame;
using Outcome = StationAnswer::Outcome;
using namespace std::chrono_literals;

constexpr MacAddress kOtherMac{0x52, 0x54, 0, 0, 0, 0x0b};
constexpr MacAddress kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr Ipv4Address kLeased{10, 0, 0, 2};
constexpr Ipv4Address kOtherIp{10, 0, 0, 3};
const std::chrono::steady_clock::time_point kNow{1h};

Bytes ping(const MacAddress& to) {
  Bytes frame(to.begin(), to.end());
  frame.insert(frame.end(), kGuest.begin(), kGuest.end());
  frame.insert(frame.end(), {0x08, 0x00, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
                             8, 0, 0, 0, 0, 0, 0, 0});
  return frame;
}

struct Station {
  explicit Station(std::function<bool(const Ipv4Address&)> hostHolds = {})
      : board({10, 0, 0, 2}, 4, 64, 8), station(board, DhcpSettings{}, std::move(hostHolds)) {}
  Switchboard board;
  RelayStation station;
};

struct StationCase {
  std::string name;
  Bytes frame;
  bool fromTap;
  std::optional<Ipv4Address> assigned;  // the session's address
  Outcome outcome;
};

class StationAnswers : public ::testing::TestWithParam<StationCase> {};

TEST_P(StationAnswers, TakeTheStationsFramesAndLeaveTheRest) {
  const StationCase& c = GetParam();
  Station s;
  const StationAnswer answer = c.fromTap ? s.station.fromTap(c.frame, kNow) : s.station.fromSession(c.frame, c.assigned, kNow);
  EXPECT_EQ(answer.outcome, c.outcome);
  const bool replies = c.outcome == Outcome::ArpAnswered || c.outcome == Outcome::DhcpAnswered;
  EXPECT_EQ(answer.reply.empty(), !replies);
  if (c.outcome == Outcome::ArpAnswered) EXPECT_EQ(answer.reply, arpReply(*parseArp(c.frame), kServerMac));
  if (c.outcome == Outcome::DhcpAnswered) {
    EXPECT_EQ(answer.address, *c.assigned);
    EXPECT_EQ(answer.reply, *answerDhcp(*parseDhcpRequest(c.frame), *c.assigned, DhcpSettings{}));
  }
  EXPECT_FALSE(answer.claimant);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, StationAnswers,
    ::testing::Values(
        StationCase{"Discover", requestFrame({.type = 1}), false, kLeased, Outcome::DhcpAnswered},
        StationCase{"RenewalToTheStation", renewalFrame(kLeased, kServerMac, kServerIp), false, kLeased,
                    Outcome::DhcpAnswered},
        StationCase{"DiscoverWithoutAnAddress", requestFrame({.type = 1}), false, std::nullopt,
                    Outcome::DhcpUnanswered},
        StationCase{"ReleaseNeedsNoAnswer", requestFrame({.type = 7}), false, kLeased, Outcome::Taken},
        StationCase{"ArpBroadcastForTheStation", arpFrame({}), false, kLeased, Outcome::ArpAnswered},
        StationCase{"ArpForAnotherAddress", arpFrame({.targetIp = kOtherIp}), false, kLeased, Outcome::PassOn},
        StationCase{"PingToTheStationsMac", ping(kServerMac), false, kLeased, Outcome::Absorbed},
        StationCase{"PingToAnotherMac", ping(kOtherMac), false, kLeased, Outcome::PassOn},
        StationCase{"TapDiscoverGoesOn", requestFrame({.type = 1}), true, std::nullopt, Outcome::PassOn},
        StationCase{"TapRenewalToTheStation", renewalFrame(kLeased, kServerMac, kServerIp), true, std::nullopt,
                    Outcome::Taken},
        StationCase{"TapArpForTheStation", arpFrame({}), true, std::nullopt, Outcome::ArpAnswered},
        StationCase{"TapPingToTheStationsMac", ping(kServerMac), true, std::nullopt, Outcome::Absorbed}),
    [](const auto& info) { return info.param.name; });

TEST(RelayStation, KnowsItsOwnMacAsASource) {
  Station s;
  EXPECT_FALSE(s.station.fromStationMac(ping(kServerMac)));
  EXPECT_TRUE(s.station.fromStationMac(arpFrame({.senderMac = kServerMac})));
}

TEST(RelayStation, LeavesArpForItsAddressToAStationThatClaimsItWhileItIsThere) {
  Station s;
  const Bytes claim = arpFrame({.operation = 2, .senderMac = kOtherMac, .senderIp = kServerIp, .targetIp = kLeased});
  const StationAnswer first = s.station.fromTap(claim, kNow);
  EXPECT_EQ(first.claimant, kOtherMac);
  EXPECT_TRUE(first.firstClaim);
  EXPECT_FALSE(s.station.fromTap(claim, kNow).claimant) << "the same claimant is told once";
  s.board.macs.learn(macKey(kOtherMac), 7);

  const StationAnswer broadcast = s.station.fromSession(arpFrame({}), kLeased, kNow);
  EXPECT_EQ(broadcast.outcome, Outcome::PassOn) << "goes on to the claimant";
  const StationAnswer unicast = s.station.fromSession(arpFrame({.ethernetDestination = kServerMac}), kLeased, kNow);
  EXPECT_EQ(unicast.outcome, Outcome::Taken);

  s.board.macs.forgetSession(7);  // the claimant has left the segment
  EXPECT_EQ(s.station.fromSession(arpFrame({}), kLeased, kNow).outcome, Outcome::ArpAnswered);
  const Bytes otherClaim = arpFrame({.senderMac = kGuest, .senderIp = kServerIp});
  const StationAnswer second = s.station.fromSession(otherClaim, kLeased, kNow);
  EXPECT_EQ(second.claimant, kGuest);
  EXPECT_FALSE(second.firstClaim);
}

TEST(RelayStation, LooksAtTheHostsAddressesAtMostOnceASecond) {
  bool hostHolds = true;
  int looks = 0;
  Station s([&](const Ipv4Address& address) {
    ++looks;
    EXPECT_EQ(address, kServerIp);
    return hostHolds;
  });
  EXPECT_EQ(s.station.fromSession(arpFrame({}), kLeased, kNow).outcome, Outcome::PassOn);
  hostHolds = false;
  EXPECT_EQ(s.station.fromSession(arpFrame({}), kLeased, kNow + 999ms).outcome, Outcome::PassOn);
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(s.station.fromSession(arpFrame({}), kLeased, kNow + 1s).outcome, Outcome::ArpAnswered);
  EXPECT_EQ(looks, 2);
}

}  // namespace
}  // namespace tolvane::relay
