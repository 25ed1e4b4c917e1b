// Datagram repair's bookkeeping (src/transport/quic/datagram_repair.h),
// driven as a connection drives it: datagrams queued and written, their
// packets acknowledged, declared lost, or acknowledged after being declared
// lost (late, not lost), holdoffs passing, time going on. The oracle knows
// each datagram's content and which have been acknowledged in any copy:
//   - no copy of a datagram goes out once any copy of it was acknowledged;
//   - a repair carries the bytes of its first copy, at most maxResends times,
//     and only while younger than the deadline;
//   - the copies held never exceed the byte budget.
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fuzz_check.h"
#include "transport/quic/datagram_repair.h"

using namespace tolvane;
using namespace tolvane::transport;
using namespace tolvane::transport::quic;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBudget = 4096;
constexpr std::size_t kMaxQueued = 64;
constexpr DatagramRepair::Time kDeadline = 40ms;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The datagram numbered `n` (its first 8 bytes), `size` bytes long.
Bytes content(std::uint64_t n, std::size_t size) {
  Bytes b(std::max<std::size_t>(size, 8), static_cast<std::uint8_t>(n * 7));
  std::memcpy(b.data(), &n, sizeof n);
  return b;
}

std::uint64_t numberOf(const Bytes& payload) {
  std::uint64_t n = 0;
  FUZZ_CHECK(payload.size() >= sizeof n);
  std::memcpy(&n, payload.data(), sizeof n);
  return n;
}

// Transmissions waiting for their fate, picked by index and removed by
// swapping with the last.
struct Pool {
  std::vector<std::uint64_t> ids;
  std::optional<std::uint64_t> takeAt(std::uint8_t pick) {
    if (ids.empty()) return std::nullopt;
    const std::size_t i = pick % ids.size();
    const std::uint64_t id = ids[i];
    ids[i] = ids.back();
    ids.pop_back();
    return id;
  }
};

struct Model {
  DatagramRepairSettings settings;
  DatagramRepair repair;
  std::deque<OutgoingDatagram> queue;
  DatagramRepair::Time now = 1s;
  std::uint64_t nextId = 0;
  std::uint64_t nextNumber = 0;
  std::vector<std::size_t> sizes;                    // by datagram number
  std::vector<DatagramRepair::Time> firstSent;       // by datagram number: its first transmission
  std::vector<std::uint64_t> carried;                // by transmission: the datagram number
  Pool inFlight;                                     // transmissions neither acknowledged nor lost
  Pool lost;                                         // declared lost, not acknowledged (yet)
  std::unordered_set<std::uint64_t> acknowledged;    // datagram numbers with a copy acknowledged

  explicit Model(DatagramRepairSettings s) : settings(s), repair(s) {}

  void checkBudget() const { FUZZ_CHECK(repair.heldBytes() <= settings.budgetBytes); }

  void checkRepair(const OutgoingDatagram& d) {
    const std::uint64_t n = numberOf(d.payload);
    FUZZ_CHECK(n < sizes.size());
    FUZZ_CHECK(d.payload == content(n, sizes[n]));
    FUZZ_CHECK(d.resends >= 1 && d.resends <= settings.maxResends);
    FUZZ_CHECK(d.firstSent == firstSent[n]);
    FUZZ_CHECK(now - d.firstSent < kDeadline);
  }

  void requeue(std::optional<OutgoingDatagram> d) {
    if (!d) return;
    checkRepair(*d);
    // A repair handed out is never for a datagram already acknowledged.
    FUZZ_CHECK(acknowledged.count(numberOf(d->payload)) == 0);
    if (queue.size() >= kMaxQueued) {
      repair.giveUp(*d);
      return;
    }
    queue.push_front(std::move(*d));
  }

  void write() {
    if (queue.empty()) return;
    OutgoingDatagram& front = queue.front();
    if (front.resends > 0 && repair.expired(front, now, kDeadline)) {
      queue.pop_front();
      return;
    }
    OutgoingDatagram d = std::move(front);
    queue.pop_front();
    const std::uint64_t n = numberOf(d.payload);
    if (d.resends > 0) {
      checkRepair(d);
      FUZZ_CHECK(acknowledged.count(n) == 0);  // the property this harness is for
      repair.resent(d);
    } else {
      firstSent[n] = now;
    }
    const std::uint64_t id = nextId++;
    carried.push_back(n);
    inFlight.ids.push_back(id);
    repair.sent(id, std::move(d), now, kDeadline);
    checkBudget();
  }

  void ack(Pool& from, std::uint8_t pick) {
    const auto id = from.takeAt(pick);
    if (!id) return;
    acknowledged.insert(carried[*id]);
    repair.acked(*id);
    checkBudget();
  }

  void lose(std::uint8_t pick, std::uint8_t holdoff) {
    const auto id = inFlight.takeAt(pick);
    if (!id) return;
    lost.ids.push_back(*id);
    // The high bits pick the reorder limit past which the holdoff is
    // skipped (a loss found by a probe); zero: none.
    const auto limitMs = holdoff >> 3;
    const auto reorderLimit =
        limitMs == 0 ? DatagramRepair::Time::max() : DatagramRepair::Time(std::chrono::milliseconds(limitMs));
    requeue(repair.lost(*id, now, kDeadline, std::chrono::milliseconds(holdoff % 8), reorderLimit));
    checkBudget();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  DatagramRepairSettings settings;
  settings.budgetBytes = kBudget;
  settings.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
  settings.maxResends = 1 + in.next() % 3;
  Model m(settings);
  while (!in.done()) {
    const std::uint8_t op = in.next();
    switch (op % 8) {
      case 0:
      case 1: {  // a new datagram, sometimes a chunk of a frame
        if (m.queue.size() >= kMaxQueued) break;
        const std::size_t bytes = 8 + std::size_t{in.next()} * 8;
        const std::uint64_t group = (op & 0x10) ? 1 + (op >> 5) : 0;
        const std::uint64_t n = m.nextNumber++;
        m.sizes.push_back(bytes);
        m.firstSent.emplace_back();
        m.queue.push_back(OutgoingDatagram{.payload = content(n, bytes), .group = group});
        break;
      }
      case 2:
        m.write();
        break;
      case 3:
        m.ack(m.inFlight, in.next());
        break;
      case 4:
        m.lose(in.next(), in.next());
        break;
      case 5:  // declared lost, then acknowledged after all
        m.ack(m.lost, in.next());
        break;
      case 6:
        m.now += std::chrono::milliseconds(in.next() % 16);
        while (auto due = m.repair.takeDue(m.now, kDeadline)) m.requeue(std::move(due));
        FUZZ_CHECK(m.repair.nextDue() > m.now);  // nothing due is left behind
        break;
      case 7: {
        const unsigned scale = m.repair.holdoffScale(m.now);
        FUZZ_CHECK(scale >= 1 && scale <= 32 && (scale & (scale - 1)) == 0);
        break;
      }
    }
  }
  m.repair.clear();
  FUZZ_CHECK(m.repair.heldCopies() == 0 && m.repair.heldBytes() == 0);
  return 0;
}
