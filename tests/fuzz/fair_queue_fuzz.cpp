// The fair queue under any sequence of pushes, pops and sweeps, with any
// bounds: every frame pushed leaves exactly once, whole, either served or
// counted as a drop; each flow's frames are served in the order they came;
// the counts match what is inside; and beyond the byte bound only one frame
// is ever left.
//
// Input: 4 bytes of limits (byte bound in 64-byte units, quantum in 8-byte
// units, target and time bound in ms), then steps of 3 bytes: an operation
// and two arguments.
#include <cstdint>
#include <map>
#include <set>

#include "fuzz_check.h"
#include "protocol/fair_queue.h"

using namespace tolvane;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  protocol::FairQueueLimits limits;
  limits.maxBytes = std::size_t{data[0]} * 64;
  limits.quantum = std::size_t{data[1]} * 8;
  limits.target = std::chrono::milliseconds(data[2] % 32);
  limits.interval = std::chrono::milliseconds(1 + data[2] / 2);
  limits.maxWait = std::chrono::milliseconds(data[3]);
  protocol::FairQueue queue(limits);

  protocol::FairQueue::TimePoint now{std::chrono::hours(1)};
  std::map<std::uint8_t, std::uint32_t> nextLabel;    // per flow
  std::map<std::uint8_t, std::uint32_t> lastServed;   // per flow: label + 1
  std::set<std::pair<std::uint8_t, std::uint32_t>> inside;
  std::size_t pushed = 0, served = 0;

  auto take = [&](std::optional<std::vector<Bytes>> frame) {
    if (!frame) return false;
    FUZZ_CHECK(!frame->empty());
    const Bytes& first = frame->front();
    FUZZ_CHECK(first.size() >= 5);
    const std::uint8_t flow = first[0];
    const std::uint32_t label = first[1] | first[2] << 8 | first[3] << 16;
    for (std::size_t i = 0; i < frame->size(); ++i) {
      // Whole and in order: every datagram names its frame and its place.
      FUZZ_CHECK((*frame)[i].size() >= 5 && (*frame)[i][0] == flow && (*frame)[i][4] == i);
      FUZZ_CHECK(((*frame)[i][1] | (*frame)[i][2] << 8 | (*frame)[i][3] << 16) == label);
    }
    FUZZ_CHECK(inside.erase({flow, label}) == 1);  // never served twice, never one not pushed
    FUZZ_CHECK(label + 1 > lastServed[flow]);      // each flow in its order
    lastServed[flow] = label + 1;
    ++served;
    return true;
  };

  for (std::size_t at = 4; at + 3 <= size; at += 3) {
    const std::uint8_t op = data[at], a = data[at + 1], b = data[at + 2];
    switch (op % 4) {
      case 0: {  // push a frame of flow a%8 with 1 + b%4 datagrams of 5 + a bytes
        const std::uint8_t flow = a % 8;
        const std::uint32_t label = nextLabel[flow]++;
        std::vector<Bytes> datagrams;
        for (std::uint8_t i = 0; i <= b % 4; ++i) {
          Bytes datagram(5 + std::size_t{a}, 0);
          datagram[0] = flow;
          datagram[1] = static_cast<std::uint8_t>(label);
          datagram[2] = static_cast<std::uint8_t>(label >> 8);
          datagram[3] = static_cast<std::uint8_t>(label >> 16);
          datagram[4] = i;
          datagrams.push_back(std::move(datagram));
        }
        inside.insert({flow, label});
        ++pushed;
        queue.push(flow, std::move(datagrams), now);
        FUZZ_CHECK(queue.bytes() <= limits.maxBytes || queue.frames() == 1);
        break;
      }
      case 1:  // pop up to b%8 + 1 frames
        for (int i = 0; i <= b % 8 && take(queue.pop(now)); ++i) {
        }
        break;
      case 2:
        queue.dropStale(now);
        break;
      case 3:  // time passes
        now += std::chrono::microseconds(std::uint32_t{a} * 256 + b);
        break;
    }
    const auto& drops = queue.drops();
    FUZZ_CHECK(pushed == served + drops.total() + queue.frames());
    FUZZ_CHECK(queue.empty() == (queue.frames() == 0));
    FUZZ_CHECK(queue.empty() == !queue.oldestHead().has_value());
    if (queue.oldestHead()) FUZZ_CHECK(*queue.oldestHead() <= now);
  }
  // Everything left leaves, served or dropped; nothing stays behind.
  while (take(queue.pop(now))) {
  }
  FUZZ_CHECK(queue.empty() && queue.bytes() == 0 && queue.datagrams() == 0);
  FUZZ_CHECK(pushed == served + queue.drops().total());
  FUZZ_CHECK(inside.size() == queue.drops().total());  // the dropped ones were never served
  return 0;
}
