// The switches other tests use to make the relay misbehave on purpose.
#include <gtest/gtest.h>

#include "protocol/chunking.h"
#include "relay/relay_fixture.h"

namespace tolvane::relay::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(RelayTest, NoAssignNeverAnswersRegisterButStillSwitches) {
  start({.test = {.noAssign = true}});
  auto a = connect();
  send(*a, registerDatagram(kMacA));
  EXPECT_TRUE(a->sent.empty());
  auto b = join(kMacB);
  send(*b, frameDatagram(ethernetFrame(kMacA, kMacB, 60)));
  EXPECT_EQ(a->sent.size(), 1u);
}

TEST_F(RelayTest, ControlTextReplacesTheAssignedMessage) {
  const std::string custom = R"({"type":"Assigned","ip":[10,0,0,256]})";
  start({.test = {.controlText = custom}});
  auto a = connect();
  send(*a, registerDatagram(kMacA));
  ASSERT_EQ(a->sent.size(), 1u);
  EXPECT_EQ(a->sent[0], controlDatagram(custom));
  EXPECT_EQ(relay_->pool().held(), 0u);
}

TEST_F(RelayTest, SendKindFollowsTheAnswerOncePerSession) {
  start({.test = {.sendKind = 0x07}});
  auto a = connect();
  send(*a, registerDatagram(kMacA));
  send(*a, registerDatagram(kMacA));
  const auto got = a->take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(text(got[0]), R"({"type":"Assigned","ip":[10,0,0,2]})");
  EXPECT_EQ(got[1], (Bytes{0x07, 'x'}));
  EXPECT_EQ(text(got[2]), R"({"type":"Assigned","ip":[10,0,0,2]})");
}

struct FrameSizeCase {
  std::size_t size;
  std::size_t datagrams;
};

class SendFrameSize : public RelayTest, public ::testing::WithParamInterface<FrameSizeCase> {};

TEST_P(SendFrameSize, SendsOneFramePatternedAndChunkedAboveTheLimit) {
  start({.test = {.noAssign = true, .sendFrameSize = GetParam().size}});
  auto a = connect();
  send(*a, registerDatagram(kMacA));
  const auto got = a->take();
  ASSERT_EQ(got.size(), GetParam().datagrams);
  const Bytes frame = rebuild(got);
  ASSERT_EQ(frame.size(), GetParam().size);
  for (std::size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(frame[i], i % 251) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendFrameSize,
                         ::testing::Values(FrameSizeCase{0, 1}, FrameSizeCase{950, 1}, FrameSizeCase{951, 2},
                                           FrameSizeCase{3000, 4}, FrameSizeCase{protocol::kMaxFrameSize, 255}),
                         [](const auto& info) { return std::to_string(info.param.size) + "Bytes"; });

TEST_F(RelayTest, IgnoreFirstLosesTheFirstDatagramsOfEverySession) {
  start({.sessionTimeout = 45s, .test = {.ignoreFirst = 2}});
  auto a = connect();
  auto b = connect();
  for (int i = 0; i < 3; ++i) send(*a, registerDatagram(kMacA));
  ASSERT_EQ(a->sent.size(), 1u) << "only the third Register arrived";
  EXPECT_EQ(text(a->sent[0]), R"({"type":"Assigned","ip":[10,0,0,2]})");

  // Lost datagrams are no sign of life either.
  now_ += 40s;
  send(*b, registerDatagram(kMacB));
  send(*b, registerDatagram(kMacB));
  EXPECT_TRUE(b->sent.empty());
  now_ += 6s;
  EXPECT_EQ(relay_->closeSilentSessions(), 2u);
}

TEST_F(RelayTest, CloseAfterZeroClosesAtOnce) {
  start({.test = {.closeAfter = 0s}});
  auto a = connect();
  pump();
  EXPECT_EQ(a->closeCode(), kCloseNormal);
  EXPECT_EQ(relay_->sessionCount(), 0u);
}

TEST_F(RelayTest, CloseAfterLeavesSessionsOpenUntilItsTime) {
  start({.test = {.closeAfter = 3600s}});
  auto a = join(kMacA);
  EXPECT_FALSE(a->closed());
  EXPECT_EQ(relay_->sessionCount(), 1u);
}

}  // namespace
}  // namespace tolvane::relay::testing
