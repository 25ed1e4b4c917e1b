// The relay learns of arrivals from the transport's hook, inside the
// transport's receive path, or, where there is none, by waiting: both must
// give the same results, including when handling a datagram ends a session.
#include <gtest/gtest.h>

#include <stdexcept>

#include "protocol/log_capture.h"
#include "relay/relay_fixture.h"

namespace tolvane::relay::testing {
namespace {

class RelayArrivalTest : public RelayTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { arrivalHook_ = GetParam(); }
};

TEST_P(RelayArrivalTest, TheReaderUsesTheHookWhereTheSessionOffersOne) {
  start();
  auto session = connect();
  EXPECT_EQ(session->hookInstalled(), GetParam());
  session->end("gone");
  pump();
  EXPECT_FALSE(session->hookInstalled()) << "the hook outlived the reader";
}

TEST_P(RelayArrivalTest, FramesAreForwardedInOrder) {
  start();
  auto a = join(kMacA);
  auto b = join(kMacB);
  constexpr std::size_t kFrames = 200;  // more than one batch before the reader yields
  for (std::size_t i = 0; i < kFrames; ++i) a->deliver(frameDatagram(ethernetFrame(kMacB, kMacA, 60 + i)));
  pump();
  const auto got = b->take();
  ASSERT_EQ(got.size(), kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) EXPECT_EQ(rebuild({got[i]}), ethernetFrame(kMacB, kMacA, 60 + i)) << i;
}

TEST_P(RelayArrivalTest, ASessionReplacedWhileAnotherOnesDatagramIsHandledEndsOnce) {
  start();
  auto old = join(kMacA);
  auto peer = join(kMacB);
  auto again = connect();
  send(*again, registerDatagram(kMacA));
  EXPECT_EQ(old->closeCode(), kCloseNormal);
  EXPECT_EQ(old->closeReason(), "replaced by a new session");
  // What the replaced session still had in flight is not taken for it any more.
  send(*old, frameDatagram(ethernetFrame(kMacB, kMacA, 60)));
  EXPECT_TRUE(peer->take().empty());
  // The new holder's frames flow at once, from the same handling.
  send(*again, frameDatagram(ethernetFrame(kMacB, kMacA, 61)));
  const auto got = peer->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(rebuild(got), ethernetFrame(kMacB, kMacA, 61));
}

TEST_P(RelayArrivalTest, DatagramsQueuedBeforeTheEndAreHandled) {
  start();
  auto a = join(kMacA);
  auto b = join(kMacB);
  a->deliver(frameDatagram(ethernetFrame(kMacB, kMacA, 60)));
  a->end("gone");
  pump();
  EXPECT_EQ(b->take().size(), 1u);
}

TEST_P(RelayArrivalTest, AStoppedRelayRemovesEveryHookAndTakesNothingMore) {
  start();
  auto a = join(kMacA);
  auto b = join(kMacB);
  relay_->stop();
  pump();
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(b->closed());
  EXPECT_FALSE(a->hookInstalled());
  EXPECT_FALSE(b->hookInstalled());
  a->deliver(frameDatagram(ethernetFrame(kMacB, kMacA, 60)));
  pump();
  EXPECT_TRUE(b->take().empty());
}

// From the hook, the handling runs inside the transport's receive path (in
// the real one, inside the QUIC library's callback): a failure must end the
// session there, not be thrown back through the transport.
TEST_P(RelayArrivalTest, AFailureWhileHandlingADatagramEndsThatSessionOnly) {
  bool failing = false;
  RelayConfig config;
  relay_ = Relay::create(context_.get_executor(), std::move(config), [this, &failing] {
    if (failing) throw std::runtime_error("clock broken");
    return now_;
  });
  auto a = join(kMacA);
  auto b = join(kMacB);
  tolvane::testing::LogCapture logs(logging::kRelayTarget);
  failing = true;
  EXPECT_NO_THROW(send(*a, frameDatagram(ethernetFrame(kMacB, kMacA, 60))));
  failing = false;
  EXPECT_EQ(logs.count(tolvane::testing::info("session 1 ended: reading failed: clock broken; 1 sessions")), 1u);
  EXPECT_FALSE(a->hookInstalled());
  send(*a, frameDatagram(ethernetFrame(kMacB, kMacA, 61)));
  EXPECT_TRUE(b->take().empty()) << "a removed session's frames were still taken";
  EXPECT_FALSE(b->closed());
}

INSTANTIATE_TEST_SUITE_P(Arrivals, RelayArrivalTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FromTheHook" : "ByWaiting");
                         });

}  // namespace
}  // namespace tolvane::relay::testing
