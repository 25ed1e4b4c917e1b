// Learning-switch behaviour, chunking towards receivers and echo mode.
#include <gtest/gtest.h>

#include "protocol/chunking.h"
#include "protocol/log_capture.h"
#include "relay/relay_fixture.h"

namespace tolvane::relay::testing {
namespace {

// Passes Ethernet frames between fake sessions and checks who receives them, in which form, and
// what is counted when one is dropped. In most tests three sessions a, b and c are registered
// first; route() then sends one datagram and collects what each of them got. Frames may enter
// whole or as chunks, and the relay chooses the form anew for each receiver. Later tests hold a
// receiver back with setBackedUp() or shrink its path, and the echo tests replace switching by a
// return to the sender.
const MacAddress kStationBehindA{0x02, 0, 0, 0, 0, 0x01};
const MacAddress kUnknown{0x02, 0, 0, 0, 0, 0x99};
// The lowest bit of the first byte marks an Ethernet group address: 0x01 has it set, 0x02 and 0x52
// do not.
const MacAddress kMulticast{0x01, 0x00, 0x5e, 0, 0, 0x01};

class Switching : public RelayTest {
 protected:
  // Uses the default config. A test that needs another one has to stop this relay, start a new one
  // and join the three sessions again.
  void SetUp() override {
    start();
    a_ = join(kMacA);
    b_ = join(kMacB);
    c_ = join(kMacC);
  }

  // Who received what after `from` sent `datagram`: {a, b, c} in that order.
  std::array<std::vector<Bytes>, 3> route(FakeSession& from, Bytes datagram) {
    send(from, std::move(datagram));
    // Taking from all three also empties them, so the next call starts from nothing. Datagrams
    // left over from before this call would show up here too.
    return {a_->take(), b_->take(), c_->take()};
  }

  std::shared_ptr<FakeSession> a_, b_, c_;
};

struct RouteCase {
  const char* name;
  MacAddress destination;
  std::array<bool, 3> reaches;  // a, b, c; the sender is a
};

class Flooding : public Switching, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Flooding, AFrameFromAReachesExactlyTheExpectedSessionsUnchanged) {
  const Bytes frame = ethernetFrame(GetParam().destination, kMacA, 60);
  const auto got = route(*a_, frameDatagram(frame));
  for (std::size_t i = 0; i < 3; ++i) {
    if (GetParam().reaches[i]) {
      ASSERT_EQ(got[i].size(), 1u) << "session " << i;
      EXPECT_EQ(got[i][0], frameDatagram(frame));
    } else {
      EXPECT_TRUE(got[i].empty()) << "session " << i;
    }
  }
}

// RegisteredMac reaches c alone although c has sent no frame yet, so registration is enough to
// make a MAC known. SendersOwnMac leads back to a, and a frame is not returned to the session it
// came from.
INSTANTIATE_TEST_SUITE_P(Destinations, Flooding,
                         ::testing::Values(RouteCase{"Broadcast", kBroadcast, {false, true, true}},
                                           RouteCase{"Multicast", kMulticast, {false, true, true}},
                                           RouteCase{"UnknownUnicast", kUnknown, {false, true, true}},
                                           RouteCase{"RegisteredMac", kMacC, {false, false, true}},
                                           RouteCase{"SendersOwnMac", kMacA, {false, false, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Switching, LearnsSourceAddressesFromFramesAndFollowsMovesWhenSpoofingIsAllowed) {
  relay_->stop();
  start({.sourceGuard = false});
  a_ = join(kMacA);
  b_ = join(kMacB);
  c_ = join(kMacC);
  route(*a_, frameDatagram(ethernetFrame(kBroadcast, kStationBehindA, 60)));
  auto got = route(*c_, frameDatagram(ethernetFrame(kStationBehindA, kMacC, 60)));
  EXPECT_EQ(got[0].size(), 1u);
  EXPECT_TRUE(got[1].empty());

  // The station now speaks from b.
  route(*b_, frameDatagram(ethernetFrame(kBroadcast, kStationBehindA, 60)));
  got = route(*c_, frameDatagram(ethernetFrame(kStationBehindA, kMacC, 60)));
  EXPECT_TRUE(got[0].empty());
  EXPECT_EQ(got[1].size(), 1u);
}

TEST_F(Switching, FramesFromAnotherSessionsRegisteredMacAreDroppedAndCounted) {
  // b pretends to be a, hoping to receive what is meant for a.
  const auto got = route(*b_, frameDatagram(ethernetFrame(kBroadcast, kMacA, 60)));
  EXPECT_TRUE(got[0].empty());
  EXPECT_TRUE(got[2].empty()) << "not even flooded";
  EXPECT_EQ(relay_->counters().droppedFor(DropReason::MacInUse), 1u);
  const auto reply = route(*c_, frameDatagram(ethernetFrame(kMacA, kMacC, 60)));
  EXPECT_EQ(reply[0].size(), 1u) << "a's MAC still leads to a";
  EXPECT_TRUE(reply[1].empty());
}

TEST_F(Switching, ASessionLearnsAtMostItsBoundOfMacsAndKeepsThoseItHas) {
  // The bound is part of the config, so the relay from SetUp() has to go. The new one also starts
  // with its counters at zero, which the totals below rely on.
  relay_->stop();
  start({.maxMacsPerSession = 2});
  a_ = join(kMacA);
  b_ = join(kMacB);
  c_ = join(kMacC);
  const MacAddress stations[] = {{0x02, 0, 0, 0, 0, 1}, {0x02, 0, 0, 0, 0, 2}, {0x02, 0, 0, 0, 0, 3}};
  // The first two stations fill the bound of two; the frame from the third is dropped and gives
  // the single MacLimit count.
  for (const auto& station : stations) route(*a_, frameDatagram(ethernetFrame(kBroadcast, station, 60)));
  EXPECT_EQ(relay_->counters().droppedFor(DropReason::MacLimit), 1u);
  EXPECT_EQ(route(*a_, frameDatagram(ethernetFrame(kBroadcast, kMacA, 60)))[1].size(), 1u)
      << "its registered MAC is not one of the learned ones";
  EXPECT_EQ(route(*a_, frameDatagram(ethernetFrame(kBroadcast, stations[0], 60)))[1].size(), 1u);
  EXPECT_TRUE(route(*a_, frameDatagram(ethernetFrame(kBroadcast, stations[2], 60)))[1].empty());
  // Each forwarded broadcast counts once per receiver, b and c. Two of the three station frames
  // passed, then the one from A's own MAC and the repeat from the first station: 4 frames times 2
  // receivers is 8.
  EXPECT_EQ(relay_->counters().framesForwarded, 2u * 2 + 2 * 2);
  // Counts the bytes of the Ethernet frame, 60 each, without the datagram's type byte: 480 in all.
  EXPECT_EQ(relay_->counters().bytesForwarded, 8u * 60);
}

TEST_F(Switching, GroupSourceAddressesAreNotLearned) {
  route(*a_, frameDatagram(ethernetFrame(kBroadcast, kMulticast, 60)));
  // An entry for the group address would lead this frame to a alone; that b receives it too shows
  // no such entry is used.
  const auto got = route(*c_, frameDatagram(ethernetFrame(kMulticast, kMacC, 60)));
  EXPECT_EQ(got[0].size(), 1u);
  EXPECT_EQ(got[1].size(), 1u);
}

TEST_F(Switching, AnEndedSessionsAddressesAreForgotten) {
  route(*b_, frameDatagram(ethernetFrame(kBroadcast, kStationBehindA, 60)));
  b_->end("gone");
  pump();
  // Unknown again: flooded to the sessions that remain.
  const auto got = route(*c_, frameDatagram(ethernetFrame(kStationBehindA, kMacC, 60)));
  EXPECT_EQ(got[0].size(), 1u);
  EXPECT_TRUE(got[1].empty());
}

TEST_F(Switching, FramesShorterThanAnEthernetHeaderAreDropped) {
  // The header is two 6-byte addresses and a 2-byte type, 14 bytes in all, so 13 is one short. The
  // 14-byte frame after the loop has no payload and still passes.
  for (std::size_t size : {0, 1, 12, 13}) {
    const auto got = route(*a_, frameDatagram(ethernetFrame(kBroadcast, kMacA, size)));
    EXPECT_TRUE(got[1].empty() && got[2].empty()) << size << " bytes";
  }
  const auto got = route(*a_, frameDatagram(ethernetFrame(kBroadcast, kMacA, 14)));
  EXPECT_EQ(got[1].size(), 1u);
}

TEST_F(Switching, FramesFromUnregisteredSessionsAreDropped) {
  auto stranger = connect();
  const auto got = route(*stranger, frameDatagram(ethernetFrame(kBroadcast, kUnknown, 60)));
  EXPECT_TRUE(got[0].empty() && got[1].empty() && got[2].empty());
  // Nor do they receive floods.
  route(*a_, frameDatagram(ethernetFrame(kBroadcast, kMacA, 60)));
  EXPECT_TRUE(stranger->sent.empty());
}

// splitFrame() takes the id from the counter, so a test picks the id by choosing where the counter
// starts. Each call has a counter of its own, which lets two senders use the same id on purpose.
std::vector<Bytes> chunksOf(const Bytes& frame, std::uint16_t id) {
  std::uint16_t counter = id;
  return protocol::splitFrame(frame, counter);
}

TEST_F(Switching, ChunkedFramesAreReassembledAndSplitAgainWithTheReceiversOwnIds) {
  const Bytes fromA = ethernetFrame(kMacB, kMacA, 2000);
  auto chunks = chunksOf(fromA, 500);
  ASSERT_EQ(chunks.size(), 3u);
  send(*a_, chunks[2]);
  send(*a_, chunks[0]);
  EXPECT_TRUE(b_->sent.empty());
  send(*a_, chunks[1]);
  auto got = b_->take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(rebuild(got), fromA);
  EXPECT_EQ(got[0][1], 0);  // b's first chunked frame: id 0
  EXPECT_EQ(got[0][2], 0);
  EXPECT_TRUE(c_->sent.empty());

  // c happens to use the same id as a did; b still sees a fresh one.
  const Bytes fromC = ethernetFrame(kMacB, kMacC, 1801);
  for (auto& chunk : chunksOf(fromC, 500)) send(*c_, std::move(chunk));
  got = b_->take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(rebuild(got), fromC);
  EXPECT_EQ(got[0][2], 1);
}

TEST_F(Switching, ChunkedBroadcastIsSplitForEachReceiver) {
  const Bytes frame = ethernetFrame(kBroadcast, kMacA, 5000);
  for (auto& chunk : chunksOf(frame, 7)) send(*a_, std::move(chunk));
  const auto toB = b_->take();
  const auto toC = c_->take();
  EXPECT_EQ(rebuild(toB), frame);
  EXPECT_EQ(rebuild(toC), frame);
  EXPECT_TRUE(a_->sent.empty());
}

TEST_F(Switching, FrameSizeDecidesTheFormTowardsTheReceiverNotTheFormItArrivedIn) {
  // A small frame that arrived as one chunk leaves as a Frame datagram.
  const Bytes small = ethernetFrame(kMacB, kMacA, 100);
  // Type 0x02, id 0x1234 with the high byte first, index 0 and a count of 1, followed by the whole
  // frame.
  Bytes single{0x02, 0x12, 0x34, 0, 1};
  single.insert(single.end(), small.begin(), small.end());
  send(*a_, single);
  auto got = b_->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frameDatagram(small));

  // A whole Frame datagram above the limit leaves chunked.
  const Bytes large = ethernetFrame(kMacB, kMacA, 1100);
  send(*a_, frameDatagram(large));
  got = b_->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][0], 0x02);
  EXPECT_EQ(rebuild(got), large);

  // The limit itself still counts as small enough: a frame of exactly this size leaves whole.
  const Bytes limit = ethernetFrame(kMacB, kMacA, protocol::kWholeFrameLimit);
  send(*a_, frameDatagram(limit));
  got = b_->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frameDatagram(limit));
}

// Broadcast frames from a numbered 0, 1, 2, ...: byte 14 tells them apart.
std::vector<Bytes> numberedFrames(std::size_t count, std::size_t size) {
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < count; ++i) {
    frames.push_back(ethernetFrame(kBroadcast, kMacA, size));
    // Byte 14 is the first one after the Ethernet header, so frames need at least 15 bytes, and
    // the numbers stay distinct for up to 256 frames.
    frames.back()[14] = static_cast<std::uint8_t>(i);
  }
  return frames;
}

// The frames one receiver got, each rebuilt from its `perFrame` datagrams.
std::vector<Bytes> framesOf(const std::vector<Bytes>& datagrams, std::size_t perFrame) {
  // An ASSERT would not compile here, since it returns without a value. The loop therefore has to
  // cope with a remainder itself: it stops before an incomplete group instead of reading past the
  // end.
  EXPECT_EQ(datagrams.size() % perFrame, 0u);
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i + perFrame <= datagrams.size(); i += perFrame)
    frames.push_back(rebuild({datagrams.begin() + i, datagrams.begin() + i + perFrame}));
  return frames;
}

TEST_F(Switching, ABackedUpReceiverGetsItsWaitingFramesInOrderOnceItHasRoom) {
  b_->setBackedUp(true);
  const Bytes large = ethernetFrame(kBroadcast, kMacA, 2000);
  const Bytes small = ethernetFrame(kBroadcast, kMacA, 60);
  for (const Bytes& frame : {large, small}) {
    auto got = route(*a_, frameDatagram(frame));
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(got[2].size(), frame.size() > protocol::kWholeFrameLimit ? 3u : 1u);
  }
  // Counts frames, not datagrams: the large one waits as a single frame although it leaves as
  // three chunks.
  EXPECT_EQ(relay_->waitingFrames(), 2u);
  b_->setBackedUp(false);
  pump();
  auto got = b_->take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(rebuild({got.begin(), got.begin() + 3}), large);
  EXPECT_EQ(got[3], frameDatagram(small));
  EXPECT_EQ(relay_->waitingFrames(), 0u);
  EXPECT_EQ(relay_->droppedBackedUp(), 0u);
  // With nothing waiting, the next frame goes out at once.
  EXPECT_EQ(route(*a_, frameDatagram(small))[1].size(), 1u);
}

TEST_F(Switching, AReceiverThatGoesAwayWithFramesWaitingLeavesNothingBehind) {
  b_->setBackedUp(true);
  for (const Bytes& frame : numberedFrames(5, 2000)) send(*a_, frameDatagram(frame));
  EXPECT_EQ(relay_->waitingFrames(), 5u);
  b_->end("peer gone");
  pump();
  EXPECT_EQ(relay_->sessionCount(), 2u);
  EXPECT_EQ(relay_->waitingFrames(), 0u);
  // c was never backed up and has all five frames, so neither b's queue nor its end cost another
  // receiver anything.
  EXPECT_EQ(framesOf(c_->take(), 3).size(), 5u);
}

// Beyond either bound of a backed-up receiver's queue the oldest whole
// frames go, counted; the newest and every other receiver keep theirs.
struct BoundCase {
  const char* name;
  std::size_t maxBytes;
  // How far the clock moves after each frame, the last one included.
  std::chrono::milliseconds waitBetweenFrames;
  std::size_t frames;
  std::size_t expectKept;  // the newest this many
};

class BackedUpBounds : public RelayTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(BackedUpBounds, TheOldestWholeFramesAreDroppedAndCounted) {
  RelayConfig config;
  config.sendQueue.maxBytes = GetParam().maxBytes;
  config.sendQueue.maxWait = std::chrono::milliseconds(100);
  start(config);
  auto a = join(kMacA);
  auto b = join(kMacB);
  auto c = join(kMacC);
  b->setBackedUp(true);
  const auto frames = numberedFrames(GetParam().frames, 2000);  // three datagrams each
  for (const Bytes& frame : frames) {
    send(*a, frameDatagram(frame));
    // Moves on after the last frame too. With six frames 40 ms apart the link is free at 240 ms:
    // the frames sent at 160 and 200 ms have waited 80 and 40 ms, the one sent at 120 ms has
    // waited 120 ms and is dropped.
    now_ += GetParam().waitBetweenFrames;
  }
  b->setBackedUp(false);
  pump();
  const auto got = framesOf(b->take(), 3);
  const std::size_t kept = GetParam().expectKept;
  ASSERT_EQ(got.size(), kept);
  // Compares with the tail of the input: with 8 frames and 2 kept, got[0] must be frames[6] and
  // got[1] frames[7].
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(got[i], frames[frames.size() - kept + i]) << i;
  EXPECT_EQ(relay_->droppedBackedUp(), frames.size() - kept);
  EXPECT_EQ(framesOf(c->take(), 3), frames);
  EXPECT_TRUE(a->take().empty());
}

// Three chunks with five header bytes each make 2,015 bytes of a 2,000-byte frame. Two such frames
// take 4,030 bytes and fit into 5,000, three take 6,045 and do not. With a bound of 1,000 not even
// one fits, yet the newest frame is kept. In the first case the oldest of eight frames waits 80
// ms, within the 100 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackedUpBounds,
    ::testing::Values(
        // 2,000-byte frames take a little more than 2,000 bytes as chunks.
        BoundCase{"WithinBothBounds", 64 * 1024, std::chrono::milliseconds(10), 8, 8},
        BoundCase{"BytesBeyondTheBound", 5000, std::chrono::milliseconds(0), 8, 2},
        BoundCase{"ALargeFrameAloneExceedsTheBound", 1000, std::chrono::milliseconds(0), 4, 1},
        // Frames 40 ms apart, the link free again 40 ms after the last: only the
        // last two have waited no longer than 100 ms.
        BoundCase{"WaitedBeyondTheTimeBound", 64 * 1024, std::chrono::milliseconds(40), 6, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver's link backed up by one sender's flood: another sender's
// frames for it neither wait behind the flood nor go with it.
class SharedBackedUpReceiver : public RelayTest {
 protected:
  void SetUp() override {
    RelayConfig config;
    config.sendQueue.maxBytes = 10 * kDatagramBytes;  // ten frames
    // One frame per turn, so the turns show frame by frame; the turns of
    // full-size quanta are the fair queue's own tests.
    config.sendQueue.quantum = kDatagramBytes;
    start(config);
    flooder_ = join(kMacA);
    other_ = join(kMacB);
    receiver_ = join(kMacC);
    receiver_->setBackedUp(true);
  }

  // Frame `number` from `source` to the receiver, one datagram.
  static Bytes numbered(const MacAddress& source, std::uint8_t number) {
    Bytes frame = ethernetFrame(kMacC, source, kFrameBytes);
    frame[14] = number;
    return frameDatagram(frame);
  }

  // What the receiver got once its link had room, as "a0", "b1", ...
  std::vector<std::string> received() {
    receiver_->setBackedUp(false);
    pump();
    std::vector<std::string> got;
    for (const Bytes& datagram : receiver_->take()) {
      const char sender = datagram[1 + 11] == kMacA[5] ? 'a' : 'b';
      got.push_back(std::string(1, sender) + std::to_string(datagram[1 + 14]));
    }
    return got;
  }

  static constexpr std::size_t kFrameBytes = 60;
  static constexpr std::size_t kDatagramBytes = kFrameBytes + 1;
  std::shared_ptr<FakeSession> flooder_, other_, receiver_;
};

TEST_F(SharedBackedUpReceiver, TheByteBoundTakesTheFloodersFramesNotTheOthers) {
  for (std::uint8_t i = 0; i < 2; ++i) send(*other_, numbered(kMacB, i));
  for (std::uint8_t i = 0; i < 20; ++i) send(*flooder_, numbered(kMacA, i));
  // The other sender's two first (they were there first), then in turn.
  const std::vector<std::string> expected{"b0", "a12", "b1", "a13", "a14", "a15", "a16", "a17", "a18", "a19"};
  EXPECT_EQ(received(), expected);
  EXPECT_EQ(relay_->droppedBackedUp(), 12u);
}

TEST_F(SharedBackedUpReceiver, SendersTakeTurnsFrameByFrameEachInItsOwnOrder) {
  for (std::uint8_t i = 0; i < 6; ++i) send(*flooder_, numbered(kMacA, i));
  for (std::uint8_t i = 0; i < 2; ++i) send(*other_, numbered(kMacB, i));
  const std::vector<std::string> expected{"a0", "b0", "a1", "b1", "a2", "a3", "a4", "a5"};
  EXPECT_EQ(received(), expected);
  EXPECT_EQ(relay_->droppedBackedUp(), 0u);
}

TEST_F(Switching, BadChunksAreIgnored) {
  const Bytes frame = ethernetFrame(kMacB, kMacA, 1000);
  auto chunks = chunksOf(frame, 3);
  ASSERT_EQ(chunks.size(), 2u);
  Bytes outOfRange = chunks[1];
  outOfRange[3] = 5;
  Bytes countZero = chunks[1];
  countZero[4] = 0;
  for (const Bytes& bad : {Bytes{0x02}, Bytes{0x02, 0, 3, 0}, outOfRange, countZero}) send(*a_, bad);
  send(*a_, chunks[0]);
  send(*a_, chunks[0]);  // duplicate
  EXPECT_TRUE(b_->sent.empty());
  send(*a_, chunks[1]);
  EXPECT_EQ(rebuild(b_->take()), frame);
}

TEST_F(Switching, UnfinishedFramesOfOneSenderStayWithinTheBound) {
  const ReassemblyLimits limits = kRelayReassemblyLimits;
  for (std::size_t id = 0; id < limits.maxPendingFrames * 4; ++id) {
    Bytes chunk{0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 255};
    chunk.resize(chunk.size() + 900, 0xaa);
    a_->deliver(std::move(chunk));
  }
  pump();
  EXPECT_TRUE(b_->sent.empty());
  EXPECT_LE(relay_->pendingChunkFrames(), limits.maxPendingFrames);
  EXPECT_LE(relay_->pendingChunkBytes(), limits.maxPendingBytes);
  // Every frame that made room is counted, none twice.
  EXPECT_EQ(relay_->counters().droppedFor(DropReason::Incomplete), limits.maxPendingFrames * 4 - relay_->pendingChunkFrames());
  // The newest frames are still pending and can complete.
  const Bytes frame = ethernetFrame(kMacB, kMacA, 1200);
  for (auto& chunk : chunksOf(frame, 40)) send(*a_, std::move(chunk));
  EXPECT_EQ(rebuild(b_->take()), frame);
}

TEST_F(Switching, ASendFailureTowardsOneReceiverDoesNotStopTheOthers) {
  b_->failSends(transport::SendError::TooLarge);
  const auto got = route(*a_, frameDatagram(ethernetFrame(kBroadcast, kMacA, 60)));
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(got[2].size(), 1u);
  // A datagram that is too large costs b that one frame, not its session.
  EXPECT_FALSE(b_->closed());
}

struct PathSizeCase {
  const char* name;
  std::size_t receiverCarries;  // the receiver's path, as a datagram payload limit
};

class PathSizes : public Switching, public ::testing::WithParamInterface<PathSizeCase> {};

// The sender's path carries 1400-byte datagrams and it sends a frame that
// fills one. It reaches the receiver whole, in chunks that any path
// carries, whether the receiver's path is as large or at the floor.
TEST_P(PathSizes, AFrameOfTheSendersLargestDatagramReachesTheReceiver) {
  constexpr std::size_t kSenderCarries = 1400;
  a_->setMaxDatagramPayload(kSenderCarries);
  b_->setMaxDatagramPayload(GetParam().receiverCarries);
  // The type byte in front brings the datagram to exactly 1400 bytes. The 1,399-byte frame is
  // above the whole-frame limit, so even a receiver with the same path gets two chunks.
  const Bytes frame = ethernetFrame(kMacB, kMacA, kSenderCarries - 1);
  const auto got = route(*a_, frameDatagram(frame));
  EXPECT_EQ(got[1].size(), 2u);
  EXPECT_EQ(rebuild(got[1]), frame);
  EXPECT_EQ(relay_->oversizedDropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Receivers, PathSizes,
                         ::testing::Values(PathSizeCase{"SamePath", 1400}, PathSizeCase{"FloorPath", 1160}),
                         [](const auto& info) { return std::string(info.param.name); });

class Echo : public RelayTest {};

// An echo larger than what the sender's own path carries back (its path
// towards the relay is larger, or discovery back has not finished) is
// dropped and counted, logged once per session; the session stays up.
TEST_F(Echo, ADatagramTooLargeForTheWayBackIsCountedAndLoggedOnce) {
  start({.echo = true});
  auto a = connect();
  auto b = connect();
  a->setMaxDatagramPayload(1200);
  b->setMaxDatagramPayload(1200);
  ::tolvane::testing::LogCapture log(logging::kRelayTarget);
  const Bytes large = frameDatagram(ethernetFrame(kMacB, kMacA, 1300));
  send(*a, large);
  send(*a, large);
  send(*b, large);
  EXPECT_TRUE(a->sent.empty());
  EXPECT_EQ(relay_->oversizedDropped(), 3u);
  const auto warn = [](const std::string& session) {
    return ::tolvane::testing::warn("session " + session + ": datagram of 1301 bytes dropped, its path carries at most 1200 now");
  };
  EXPECT_EQ(log.count(warn("1")), 1u);
  EXPECT_EQ(log.count(warn("2")), 1u);
  EXPECT_TRUE(log.contains(::tolvane::testing::debug(
      "datagram of 1301 bytes to session 1 not sent: datagram payload too large (2 so far)")));
  a->setMaxDatagramPayload(1301);
  send(*a, large);
  EXPECT_EQ(a->take(), std::vector<Bytes>{large});
  EXPECT_FALSE(a->closed());
}

TEST_F(Echo, ReturnsFramesAndChunksUnchangedToTheirSenderOnly) {
  start({.echo = true});
  auto a = connect();
  auto b = join(kMacB);
  const Bytes frame = frameDatagram(ethernetFrame(kMacB, kMacA, 60));
  const Bytes runt{0x01};
  const Bytes chunk{0x02, 0, 9, 1, 3, 'z'};
  for (const Bytes& datagram : {frame, runt, chunk, Bytes{0x05, 'x'}}) send(*a, datagram);
  EXPECT_EQ(a->take(), (std::vector<Bytes>{frame, runt, chunk}));
  EXPECT_TRUE(b->sent.empty());
  // Registration still works.
  send(*a, registerDatagram(kMacA));
  ASSERT_EQ(a->sent.size(), 1u);
  EXPECT_EQ(text(a->sent[0]), R"({"type":"Assigned","ip":[10,0,0,3]})");
}

}  // namespace
}  // namespace tolvane::relay::testing
