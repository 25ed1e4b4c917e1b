// Second copies of needlessly repaired datagrams, told from a sender's own
// identical datagrams by whether one of the two came in a late packet.
#include "transport/quic/datagram_repeat_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tolvane::transport::quic {
namespace {

using namespace std::chrono_literals;
using Arrival = DatagramRepeatFilter::Arrival;
using Time = DatagramRepeatFilter::Time;

constexpr Time kWindow = 500ms;

Bytes bytes(std::uint8_t tag, std::size_t size = 100) {
  Bytes b(size, 0);
  b[0] = tag;
  return b;
}

// One packet carrying `datagram`: what arrived() said and, when that was
// Undecided, the packet's verdict folded in (Repeat or New).
Arrival packet(DatagramRepeatFilter& filter, const Bytes& datagram, bool late, Time at) {
  const Arrival arrival = filter.arrived(datagram, at, kWindow);
  const bool repeats = filter.packetRead(late);
  if (arrival != Arrival::Undecided) return arrival;
  return repeats ? Arrival::Repeat : Arrival::New;
}

struct RepeatCase {
  const char* name;
  bool firstLate;
  bool secondLate;
  Time gap;
  Arrival second;
};

class DatagramRepeatFilterTest : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(DatagramRepeatFilterTest, SecondCopyIsDroppedOnlyWhenOneCameLateWithinTheWindow) {
  const auto& c = GetParam();
  DatagramRepeatFilter filter;
  EXPECT_EQ(packet(filter, bytes(1), c.firstLate, 1s), Arrival::New);
  EXPECT_EQ(packet(filter, bytes(2), false, 1s), Arrival::New);  // something else in between
  EXPECT_EQ(packet(filter, bytes(1), c.secondLate, 1s + c.gap), c.second);
  EXPECT_EQ(filter.repeatsDropped(), c.second == Arrival::Repeat ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DatagramRepeatFilterTest,
    ::testing::Values(
        // The first copy was overtaken, then the repair came in order.
        RepeatCase{"LateFirstCopyThenRepair", true, false, 10ms, Arrival::Repeat},
        // The repair overtook the first copy, which came later still.
        RepeatCase{"RepairThenLateFirstCopy", false, true, 10ms, Arrival::Repeat},
        RepeatCase{"BothLate", true, true, 10ms, Arrival::Repeat},
        // The sender sent the same bytes twice, both in order: both its own.
        RepeatCase{"BothInOrderAreBothDelivered", false, false, 10ms, Arrival::New},
        RepeatCase{"OutsideTheWindow", true, false, kWindow, Arrival::New}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DatagramRepeatFilterTest, UndecidedDatagramsOfALatePacketAreRepeatsOthersOfItAreKept) {
  DatagramRepeatFilter filter;
  ASSERT_EQ(packet(filter, bytes(1), false, 1s), Arrival::New);
  // One late packet with the old datagram and a new one.
  EXPECT_EQ(filter.arrived(bytes(1), 1s + 1ms, kWindow), Arrival::Undecided);
  EXPECT_EQ(filter.arrived(bytes(3), 1s + 1ms, kWindow), Arrival::New);
  EXPECT_TRUE(filter.packetRead(true));
  // The new one came late: its repair is a repeat too.
  EXPECT_EQ(packet(filter, bytes(3), false, 1s + 2ms), Arrival::Repeat);
  EXPECT_EQ(filter.repeatsDropped(), 2u);
}

TEST(DatagramRepeatFilterTest, SameBytesDifferentLengthAreDifferentDatagrams) {
  DatagramRepeatFilter filter;
  ASSERT_EQ(packet(filter, bytes(1, 100), true, 1s), Arrival::New);
  EXPECT_EQ(packet(filter, bytes(1, 101), false, 1s), Arrival::New);
  EXPECT_EQ(packet(filter, Bytes{}, true, 1s), Arrival::New);
  EXPECT_EQ(packet(filter, Bytes{}, false, 1s), Arrival::Repeat);  // empty datagrams are datagrams too
}

// Memory stays fixed however many datagrams pass; the record holds the
// recent ones, so a repair soon after its first copy is still caught.
TEST(DatagramRepeatFilterTest, RecentDatagramsAreRememberedAmongManyInFixedMemory) {
  DatagramRepeatFilter filter;
  Time at = 1s;
  for (std::uint32_t i = 0; i < 100000; ++i) {
    Bytes b(64, 0);
    std::memcpy(b.data(), &i, sizeof i);
    const bool late = i % 10 == 0;
    ASSERT_EQ(packet(filter, b, late, at), Arrival::New) << i;
    at += 10us;
    if (late && i >= 100) {
      // The repair of a late datagram 100 datagrams back.
      Bytes earlier(64, 0);
      const std::uint32_t j = i - 100;
      std::memcpy(earlier.data(), &j, sizeof j);
      ASSERT_EQ(packet(filter, earlier, false, at), Arrival::Repeat) << i;
    }
  }
}

// An idle connection's filter costs little: a few sets for a datagram now
// and then, the whole table only while many arrive within the window, and
// nothing once a window has passed in silence; a repair within the window
// is caught whatever the table's size was when its first copy came.
TEST(DatagramRepeatFilterTest, TableGrowsWithTrafficAndIsFreedWhenQuiet) {
  DatagramRepeatFilter filter;
  EXPECT_EQ(filter.tableBytes(), 0u);
  ASSERT_EQ(packet(filter, bytes(1), true, 1s), Arrival::New);  // a heartbeat, in a late packet
  EXPECT_LE(filter.tableBytes(), 1024u);
  Time at = 1s;
  for (std::uint32_t i = 0; i < 500; ++i) {
    Bytes b(64, 0);
    std::memcpy(b.data(), &i, sizeof i);
    b[60] = 0xee;
    at += 100us;
    ASSERT_EQ(packet(filter, b, false, at), Arrival::New) << i;
  }
  EXPECT_GT(filter.tableBytes(), 1024u);
  EXPECT_EQ(packet(filter, bytes(1), false, at), Arrival::Repeat);  // remembered across the growth

  filter.releaseIfIdle(at + kWindow / 2, kWindow);  // not yet quiet for a window
  EXPECT_GT(filter.tableBytes(), 0u);
  filter.releaseIfIdle(at + kWindow, kWindow);
  EXPECT_EQ(filter.tableBytes(), 0u);
  EXPECT_EQ(packet(filter, bytes(1), false, at + kWindow), Arrival::New);
}

}  // namespace
}  // namespace tolvane::transport::quic
