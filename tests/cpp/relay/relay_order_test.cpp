// In-order delivery per flow at the relay: frames from a session that
// agreed to the order extension are switched in each flow's order, within
// the hold time, and reach each receiver in the kinds it agreed to.
#include <gtest/gtest.h>

#include "protocol/ordered_datagram.h"
#include "relay/relay_fixture.h"

namespace tolvane::relay::testing {
namespace {

using namespace std::chrono_literals;

class InOrder : public RelayTest {
 protected:
  void SetUp() override {
    start();
    extensions_ = {std::string(protocol::kOrderExtension)};
    sender_ = join(kMacA);
    sender_->repair = 40ms;
    sender_->rtt = transport::RttStats{.smoothed = 20ms};  // a hold of 50 ms
    ordered_ = join(kMacB);
    extensions_.clear();
    plain_ = join(kMacC);
  }

  // A broadcast frame of `tag` whose byte 20 tells its sequence.
  void sendInOrder(std::uint16_t tag, std::uint16_t sequence) {
    Bytes frame = ethernetFrame(kBroadcast, kMacA, 60);
    frame[20] = static_cast<std::uint8_t>(tag);
    frame[21] = static_cast<std::uint8_t>(sequence);
    send(*sender_, protocol::encodeOrdered(frameDatagram(frame), {tag, sequence}));
  }

  // "tag:sequence" of each frame a receiver got; whether all came in `kind`.
  static std::vector<std::string> frames(FakeSession& receiver, std::uint8_t kind) {
    std::vector<std::string> out;
    for (Bytes& datagram : receiver.take()) {
      EXPECT_EQ(datagram[0], kind);
      Bytes plain = datagram;
      if (kind == protocol::kOrderedFrameKind) plain = protocol::parseOrdered(std::move(datagram))->plain;
      out.push_back(std::to_string(plain[21]) + ":" + std::to_string(plain[22]));
    }
    return out;
  }

  std::shared_ptr<FakeSession> sender_, ordered_, plain_;
};

using Names = std::vector<std::string>;

TEST_F(InOrder, FramesAreSwitchedInTheirFlowsOrderAndAnotherFlowNeverWaits) {
  sendInOrder(1, 1);
  sendInOrder(2, 0);
  EXPECT_EQ(relay_->counters().orderHeldFrames, 1u);
  sendInOrder(1, 0);
  sendInOrder(1, 0);  // again: dropped
  const Names expected{"2:0", "1:0", "1:1"};
  EXPECT_EQ(frames(*ordered_, protocol::kOrderedFrameKind), expected);
  EXPECT_EQ(frames(*plain_, 0x01), expected) << "a receiver that did not agree gets the plain kind";
  EXPECT_EQ(relay_->counters().orderDuplicatesDropped, 1u);
  EXPECT_EQ(relay_->counters().orderHeldFrames, 0u);
}

TEST_F(InOrder, AGapIsPassedOnceItsFramesWaitedTheHoldAndCounted) {
  sendInOrder(1, 1);  // 0 never comes
  now_ += 49ms;
  sendInOrder(2, 0);
  EXPECT_EQ(frames(*ordered_, protocol::kOrderedFrameKind), Names{"2:0"});
  now_ += 1ms;
  sendInOrder(2, 1);  // any arrival looks at the clock; the timer does too
  EXPECT_EQ(frames(*ordered_, protocol::kOrderedFrameKind), (Names{"1:1", "2:1"}));
  EXPECT_EQ(relay_->counters().orderGapsPassedAfterHold, 1u);
}

TEST_F(InOrder, FramesHeldWhenTheSenderLeavesGoOn) {
  sendInOrder(1, 1);
  sender_->end("gone");
  pump();
  EXPECT_EQ(frames(*ordered_, protocol::kOrderedFrameKind), Names{"1:1"});
  EXPECT_EQ(relay_->counters().orderHeldFrames, 0u);
}

}  // namespace
}  // namespace tolvane::relay::testing
