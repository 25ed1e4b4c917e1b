// A relay of several forwarding threads: one Relay per thread sharing one
// switch. Here all of them run on one test-driven io_context, so what
// crosses from one to another goes through the hand-over queues (their
// bounds included) in a fixed order.
#include <gtest/gtest.h>

#include "protocol/chunking.h"
#include "relay/relay_fixture.h"

namespace tolvane::relay::testing {
namespace {

constexpr std::size_t kThreads = 3;

// Holds one Relay per simulated thread, all on a single io_context, so nothing runs until pump()
// and no locking is needed in the tests. An index into group_ is the thread number. A test calls
// start() before it connects sessions, because group_ is empty until then.
class Threads : public ::testing::Test {
 protected:
  void start(RelayConfig config = {}) {
    std::vector<asio::any_io_executor> executors(kThreads, asio::any_io_executor(context_.get_executor()));
    // The clock reads now_ at each call, so a test that moves now_ moves time for the whole group.
    group_ = Relay::createGroup(executors, std::move(config), [this] { return now_; });
  }
  // A session taken by thread `thread`'s endpoint.
  std::shared_ptr<FakeSession> connect(std::size_t thread, bool* admitted = nullptr,
                                       std::string_view peerAddress = "127.0.0.1") {
    // Each session gets a port of its own, so two sessions from the same address still differ as
    // endpoints.
    auto session = std::make_shared<FakeSession>(context_, nextPeerPort_++, peerAddress);
    const bool ok = group_[thread]->admit(session);
    if (admitted) *admitted = ok;
    pump();
    return session;
  }
  std::shared_ptr<FakeSession> join(std::size_t thread, const MacAddress& mac,
                                    std::string_view peerAddress = "127.0.0.1") {
    auto session = connect(thread, nullptr, peerAddress);
    session->deliver(registerDatagram(mac));
    pump();
    // Discards the answer to the Register, so a later take() returns only what the test itself
    // caused. Tests that check the answer use connect() and deliver the Register themselves.
    session->take();
    return session;
  }
  void pump() {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing. Without restart() later pumps would do nothing.
    context_.restart();
    context_.poll();
  }
  void TearDown() override {
    for (auto& relay : group_) relay->stop();
    // Runs the handlers that are ready after stop() while the relays and the clock they may use
    // still exist.
    pump();
  }
  std::uint64_t dropped(DropReason reason) const {
    std::uint64_t total = 0;
    for (const auto& relay : group_) total += relay->counters().droppedFor(reason);
    return total;
  }

  // Declared before group_ and so destroyed after it: the relays hold executors that refer to this
  // context.
  asio::io_context context_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::vector<std::shared_ptr<Relay>> group_;
  std::uint16_t nextPeerPort_ = 50000;
  std::uint16_t nextFrameId_ = 0;
};

TEST_F(Threads, FramesCrossThreadsWholeUnicastAndBroadcast) {
  start();
  auto a = join(0, kMacA);
  auto b = join(1, kMacB);
  auto c = join(2, kMacC);
  struct Case {
    const char* name;
    MacAddress destination;
    std::size_t size;
    bool toB, toC;
  };
  const Case cases[] = {
      {"unicast to another thread", kMacB, 64, true, false},
      {"chunked unicast to another thread", kMacC, 1514, false, true},
      {"broadcast to every thread", kBroadcast, 64, true, true},
      {"chunked broadcast", kBroadcast, 1514, true, true},
  };
  for (const Case& each : cases) {
    const Bytes frame = ethernetFrame(each.destination, kMacA, each.size);
    for (const Bytes& datagram : protocol::splitFrame(frame, nextFrameId_)) a->deliver(datagram);
    pump();
    const auto atB = b->take();
    const auto atC = c->take();
    // A broadcast does not come back to its sender.
    EXPECT_TRUE(a->take().empty()) << each.name;
    ASSERT_EQ(!atB.empty(), each.toB) << each.name;
    ASSERT_EQ(!atC.empty(), each.toC) << each.name;
    if (each.toB) {
      EXPECT_EQ(rebuild(atB), frame) << each.name;
    }
    if (each.toC) {
      EXPECT_EQ(rebuild(atC), frame) << each.name;
    }
  }
  std::uint64_t forwarded = 0;
  for (const auto& relay : group_) forwarded += relay->counters().framesForwarded;
  // Counted once per receiver and not per chunk: the two unicasts give 1 each and the two
  // broadcasts 2 each, which makes 6.
  EXPECT_EQ(forwarded, 6u);
  // Thread 0 took only one of these sessions, so the count covers the whole group.
  EXPECT_EQ(group_[0]->registeredCount(), 3u);
}

TEST_F(Threads, SessionBoundsHoldForTheWholeRelay) {
  RelayConfig config;
  config.maxSessions = 3;
  config.maxSessionsPerAddress = 2;
  start(config);
  bool admitted = false;
  connect(0, &admitted, "10.1.0.1");
  EXPECT_TRUE(admitted);
  connect(1, &admitted, "10.1.0.1");
  EXPECT_TRUE(admitted);
  auto third = connect(2, &admitted, "10.1.0.1");
  EXPECT_FALSE(admitted) << "two from that address on other threads already";
  // 99 stands for a session that was not closed, so a missing code fails the comparison instead of
  // reading an empty optional.
  EXPECT_EQ(third->closeCode().value_or(99), kCloseAddressLimit);
  // The refused session took no place: this one is admitted as the third of three.
  connect(2, &admitted, "10.1.0.2");
  EXPECT_TRUE(admitted);
  // A fresh address, so only the bound on all sessions can refuse it.
  auto fourth = connect(2, &admitted, "10.1.0.3");
  EXPECT_FALSE(admitted) << "three sessions on three threads fill the relay";
  EXPECT_EQ(fourth->closeCode().value_or(99), kCloseRelayFull);
  EXPECT_EQ(group_[1]->sessionCount(), 3u);
}

TEST_F(Threads, AMacHeldOnAnotherThreadMovesOnlyForTheSameAddress) {
  start();
  auto old = join(0, kMacA, "10.1.0.1");
  auto other = connect(1, nullptr, "10.1.0.2");
  other->deliver(registerDatagram(kMacA));
  pump();
  EXPECT_TRUE(other->take().empty()) << "another address cannot take a live session's MAC";
  EXPECT_FALSE(old->closeCode());

  auto back = connect(2, nullptr, "10.1.0.1");
  back->deliver(registerDatagram(kMacA));
  pump();
  ASSERT_EQ(back->take().size(), 1u) << "the same client on a new session is registered";
  EXPECT_EQ(old->closeCode().value_or(99), kCloseNormal) << "and its old session, on its own thread, closed";
  // The refused session stays open without a MAC, so two sessions remain but only one
  // registration.
  EXPECT_EQ(group_[0]->sessionCount(), 2u);
  EXPECT_EQ(group_[0]->registeredCount(), 1u);
}

// Beyond the bound of a thread's queue, frames for it are dropped whole
// and counted as overloaded; what fits arrives in order.
TEST_F(Threads, AFullHandOverShedsWholeFrames) {
  RelayConfig config;
  // The bound counts frames, not datagrams: each 1514-byte frame is two chunks, so four datagrams
  // pass with a bound of 2.
  config.handOverFrames = 2;
  start(config);
  auto a = join(0, kMacA);
  auto b = join(1, kMacB);
  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 5; ++i) {
    Bytes frame = ethernetFrame(kMacB, kMacA, 1514);
    // Byte 20 lies behind the 14-byte Ethernet header, so it numbers the frames without touching
    // their addresses.
    frame[20] = i;
    sent.push_back(frame);
    for (const Bytes& datagram : protocol::splitFrame(frame, nextFrameId_)) a->deliver(datagram);
  }
  pump();  // one turn of thread 0 reads all five, one hand-over carries them
  const auto got = b->take();
  ASSERT_EQ(got.size(), 4u) << "two frames of two chunks each";
  EXPECT_EQ(rebuild({got[0], got[1]}), sent[0]);
  EXPECT_EQ(rebuild({got[2], got[3]}), sent[1]);
  // Five frames sent less the two that fit; a dropped frame counts once, though it has two chunks.
  EXPECT_EQ(dropped(DropReason::Overloaded), 3u);

  // Once taken, the queue has room again.
  a->deliver(frameDatagram(ethernetFrame(kMacB, kMacA, 64)));
  pump();
  EXPECT_EQ(b->take().size(), 1u);
}

}  // namespace
}  // namespace tolvane::relay::testing
