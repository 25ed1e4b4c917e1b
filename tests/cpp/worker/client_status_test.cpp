// What the session loop reports of its outgoing queues reaches the counters
// the link's getStats() reads: the depths as they are now, the drops summed
// over every report (and every session).
#include "worker/client_status.h"

#include <gtest/gtest.h>

namespace tolvane::worker {
namespace {

using namespace std::chrono_literals;

TEST(ClientStatusQueues, GaugesAreTheLastReportAndDropsAddUp) {
  ClientShared shared;
  LinkEvents events;
  ClientStatus status(shared, &events);
  const std::chrono::steady_clock::time_point head{5s};
  status.outgoingQueues({.datagrams = 7, .bytes = 6300, .oldestHead = head, .newDrops = {.trimmed = 2, .stale = 1},
                         .transportDatagrams = 12});
  status.outgoingQueues({.datagrams = 3, .bytes = 2700, .oldestHead = head + 1ms,
                         .newDrops = {.trimmed = 1, .overflow = 4}, .transportDatagrams = 9});
  const LinkCounters& c = events.counters;
  EXPECT_EQ(c.fairQueueDatagrams, 3u);
  EXPECT_EQ(c.fairQueueBytes, 2700u);
  EXPECT_EQ(c.fairQueueOldestHeadNs, std::chrono::nanoseconds(head + 1ms - std::chrono::steady_clock::time_point{}).count());
  EXPECT_EQ(c.fairQueueTrimmed, 3u);
  EXPECT_EQ(c.fairQueueStale, 1u);
  EXPECT_EQ(c.fairQueueOverflow, 4u);
  EXPECT_EQ(c.transportQueueDatagrams, 9u);
  status.outgoingQueues({});  // empty now
  EXPECT_EQ(c.fairQueueDatagrams, 0u);
  EXPECT_EQ(c.fairQueueOldestHeadNs, -1);
  EXPECT_EQ(c.fairQueueTrimmed, 3u);
}

}  // namespace
}  // namespace tolvane::worker
