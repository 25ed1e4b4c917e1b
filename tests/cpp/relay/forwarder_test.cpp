#include "relay/forwarder.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "relay/dhcp_frames.h"

namespace tolvane::relay {
namespace {

using namespace std::chrono_literals;
using Kind = Route::Kind;

constexpr MacAddress kMacA{0x52, 0x54, 0, 0, 0, 0x0A};  // behind port 1, thread 0
constexpr MacAddress kMacB{0x52, 0x54, 0, 0, 0, 0x0B};  // behind port 2, thread 1
constexpr MacAddress kMacC{0x52, 0x54, 0, 0, 0, 0x0C};  // not seen yet
constexpr MacAddress kNatMac{0x52, 0x55, 10, 0, 0, 254};  // the NAT port's stack
constexpr MacAddress kTapMac{0x52, 0x54, 0, 0, 0, 0x7A};
constexpr MacAddress kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr Ipv4Address kGateway{10, 0, 0, 254};
const std::chrono::steady_clock::time_point kStart{1h};

Bytes frame(const MacAddress& to, const MacAddress& from) {
  Bytes bytes(to.begin(), to.end());
  bytes.insert(bytes.end(), from.begin(), from.end());
  bytes.insert(bytes.end(), {0x88, 0xB5, 'x'});
  return bytes;
}

Bytes datagramOf(const Bytes& frame) {
  Bytes datagram{0x01};
  datagram.insert(datagram.end(), frame.begin(), frame.end());
  return datagram;
}

struct RecordingSink final : FrameSink {
  struct Delivery {
    std::string to;  // "session N", "all", "tap"
    std::uint64_t fromId;
    bool operator==(const Delivery&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Delivery& d) { return out << d.to << " from " << d.fromId; }
  };
  void toSession(std::uint64_t toId, std::uint64_t fromId, const Bytes&) override {
    got.push_back({"session " + std::to_string(toId), fromId});
  }
  void toAll(std::uint64_t fromId, const Bytes&) override { got.push_back({"all", fromId}); }
  void toTap(ByteView) override { got.push_back({"tap", kTapPortId}); }
  void toNat(ByteView) override { got.push_back({"nat", kNatPortId}); }
  void shed(std::size_t, std::size_t frames) override { shedFrames += frames; }
  bool stopped() const override { return isStopped; }

  std::vector<Delivery> got;
  std::size_t shedFrames = 0;
  bool isStopped = false;
};

// Two forwarding threads (two executors of one io_context, run by the test)
// over one board: port 1 on thread 0 has kMacA, port 2 on thread 1 kMacB.
class ForwarderTest : public ::testing::Test {
 protected:
  void build(ForwarderSettings settings) {
    for (std::size_t i = 0; i < 2; ++i) {
      sinks_.push_back(std::make_shared<RecordingSink>());
      forwarders_.push_back(std::make_unique<Forwarder>(board_, i, context_.get_executor(), settings));
      forwarders_.back()->bind(sinks_.back());
    }
    Forwarder::join({forwarders_[0].get(), forwarders_[1].get()});
    board_.ports.emplace(1, Switchboard::PortEntry{0, "192.0.2.1", true, kStart});
    board_.ports.emplace(2, Switchboard::PortEntry{1, "192.0.2.2", true, kStart});
    board_.macs.hold(macKey(kMacA), 1);
    board_.macs.hold(macKey(kMacB), 2);
    board_.tapLastHeard = kStart;
  }
  void SetUp() override { build({.relayAddresses = {kGateway}}); }

  Route route(std::uint64_t from, const Bytes& bytes, std::chrono::seconds later = 0s) {
    return forwarders_[0]->route(from, bytes, true, from != kTapPortId && from != kNatPortId, kStart + later);
  }
  void pass(std::size_t thread, std::uint64_t from, const Bytes& bytes) {
    const Route where = forwarders_[thread]->route(from, bytes, true, true, kStart);
    forwarders_[thread]->pass(from, where, datagramOf(bytes), *sinks_[thread]);
  }

  asio::io_context context_;
  Switchboard board_{{10, 0, 0, 2}, 8, 64, 4};
  std::vector<std::shared_ptr<RecordingSink>> sinks_;
  std::vector<std::unique_ptr<Forwarder>> forwarders_;
};

struct RouteCase {
  std::string name;
  std::uint64_t from;
  Bytes frame;
  Kind kind;
  std::optional<DropReason> dropped;
  std::uint64_t toId;
  std::size_t thread;
};

class ForwarderRoutes : public ForwarderTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ForwarderRoutes, DecideWhereAFrameGoes) {
  const RouteCase& c = GetParam();
  board_.macs.learn(macKey(kTapMac), kTapPortId, false);
  board_.macs.learn(macKey(kNatMac), kNatPortId, false);
  const Route where = route(c.from, c.frame);
  EXPECT_EQ(where.kind, c.kind);
  EXPECT_EQ(where.dropped, c.dropped);
  if (c.kind == Kind::Session) {
    EXPECT_EQ(where.toId, c.toId);
    EXPECT_EQ(where.thread, c.thread);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ForwarderRoutes,
    ::testing::Values(
        RouteCase{"ToASessionOfAnotherThread", 1, frame(kMacB, kMacA), Kind::Session, std::nullopt, 2, 1},
        RouteCase{"ToASessionOfThisThread", 2, frame(kMacA, kMacB), Kind::Session, std::nullopt, 1, 0},
        RouteCase{"ToAnUnknownMacFloods", 1, frame(kMacC, kMacA), Kind::Flood, std::nullopt, 0, 0},
        RouteCase{"ABroadcastFloods", 1, frame(kBroadcast, kMacA), Kind::Flood, std::nullopt, 0, 0},
        RouteCase{"ToItsOwnPortIsDropped", 1, frame(kMacA, kMacA), Kind::Drop, std::nullopt, 0, 0},
        RouteCase{"ToTheTapGoesToThreadZero", 2, frame(kTapMac, kMacB), Kind::Tap, std::nullopt, 0, 0},
        RouteCase{"FromAMacAnotherSessionRegistered", 1, frame(kMacC, kMacB), Kind::Drop, DropReason::MacInUse, 0, 0},
        RouteCase{"FromTheGatewaysAddress", 1,
                  testing::arpFrame({.senderMac = kMacA, .senderIp = kGateway}), Kind::Drop,
                  DropReason::RelayAddress, 0, 0},
        RouteCase{"TheTapMayBeTheGateway", kTapPortId,
                  testing::arpFrame({.senderMac = kTapMac, .senderIp = kGateway}), Kind::Flood, std::nullopt, 0, 0},
        RouteCase{"FromAMacLearnedOnAPortStillHeard", 1, frame(kMacB, kTapMac), Kind::Drop,
                  DropReason::MacOnOtherPort, 0, 0},
        // The NAT port's stack is the gateway, and speaks for every outside address.
        RouteCase{"TheNatPortMayBeTheGateway", kNatPortId,
                  testing::arpFrame({.senderMac = kNatMac, .senderIp = kGateway}), Kind::Flood, std::nullopt, 0, 0},
        RouteCase{"ToTheNatPortGoesToThreadZero", 2, frame(kNatMac, kMacB), Kind::Nat, std::nullopt, 0, 0},
        RouteCase{"FromTheNatPortsMacOnASession", 1, frame(kBroadcast, kNatMac), Kind::Drop,
                  DropReason::MacOnOtherPort, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(ForwarderTest, ALearnedMacMovesOnlyOnceItsPortIsSilent) {
  ASSERT_EQ(route(2, frame(kBroadcast, kMacC)).kind, Kind::Flood);  // port 2 learns kMacC
  EXPECT_EQ(route(1, frame(kBroadcast, kMacC), 29s).dropped, DropReason::MacOnOtherPort);
  EXPECT_EQ(route(1, frame(kBroadcast, kMacC), 30s).kind, Kind::Flood);
  EXPECT_EQ(board_.macs.lookup(macKey(kMacC)), 1u);
}

TEST_F(ForwarderTest, WithoutTheSourceGuardALearnedMacFollowsTheLastFrame) {
  forwarders_.clear();
  sinks_.clear();
  build({.sourceGuard = false});
  ASSERT_EQ(route(2, frame(kBroadcast, kMacC)).kind, Kind::Flood);
  EXPECT_EQ(route(1, frame(kBroadcast, kMacC)).kind, Kind::Flood);
  EXPECT_EQ(board_.macs.lookup(macKey(kMacC)), 1u);
}

TEST_F(ForwarderTest, PassesFramesToThisThreadsSinkAtOnceAndToOthersInTheirTurn) {
  pass(0, 1, frame(kMacB, kMacA));        // to thread 1's session
  pass(0, 1, frame(kBroadcast, kMacA));   // a flood: here and once to thread 1
  pass(1, 2, frame(kMacA, kMacB));        // to thread 0's session
  pass(1, 2, frame(kTapMac, kMacB));      // unknown yet: a flood
  board_.macs.learn(macKey(kTapMac), kTapPortId, false);
  pass(1, 2, frame(kTapMac, kMacB));      // to the TAP port, on thread 0
  board_.macs.learn(macKey(kNatMac), kNatPortId, false);
  pass(1, 2, frame(kNatMac, kMacB));      // to the NAT port, on thread 0
  using D = RecordingSink::Delivery;
  EXPECT_EQ(sinks_[0]->got, (std::vector<D>{{"all", 1}}));
  EXPECT_EQ(sinks_[1]->got, (std::vector<D>{{"all", 2}}));
  context_.run();
  EXPECT_EQ(sinks_[0]->got, (std::vector<D>{{"all", 1}, {"session 1", 2}, {"all", 2}, {"tap", kTapPortId},
                                            {"nat", kNatPortId}}));
  EXPECT_EQ(sinks_[1]->got, (std::vector<D>{{"all", 2}, {"session 2", 1}, {"all", 1}}));
}

TEST_F(ForwarderTest, ShedsWholeFramesBeyondAThreadsMailboxAndCountsThem) {
  forwarders_.clear();
  sinks_.clear();
  build({.mailboxFrames = 3});
  for (int i = 0; i < 5; ++i) pass(0, 1, frame(kMacB, kMacA));
  context_.run();
  EXPECT_EQ(sinks_[0]->shedFrames, 2u);
  EXPECT_EQ(sinks_[1]->got.size(), 3u);
  // The mailbox is empty again: the next frames get through.
  pass(0, 1, frame(kMacB, kMacA));
  context_.run_one();
  context_.restart();
  context_.run();
  EXPECT_EQ(sinks_[1]->got.size(), 4u);
}

TEST_F(ForwarderTest, AStoppedOrGoneReceiverGetsNothingHandedOver) {
  sinks_[1]->isStopped = true;
  pass(0, 1, frame(kMacB, kMacA));
  context_.run();
  EXPECT_TRUE(sinks_[1]->got.empty());
  sinks_[1].reset();  // its relay has gone: the posted hand-over finds nobody
  context_.restart();
  pass(0, 1, frame(kMacB, kMacA));
  context_.run();
  EXPECT_EQ(sinks_[0]->shedFrames, 0u);
}

}  // namespace
}  // namespace tolvane::relay
