#pragma once
// A race between readers on their own threads and one writer on the
// calling thread: the writer writes again and again for exactly as long as
// any reader still reads, so every read overlaps writes however the threads
// are scheduled, and the race ends when the readers' bounded work does.
#include <atomic>
#include <thread>
#include <vector>

namespace tolvane::testing {

// Runs `read(r)` for r in [0, readers) on threads of their own and
// `write(n)` with n = 1, 2, ... on this thread until every read has
// returned; returns the number of writes.
template <class Read, class Write>
int raceReadersAgainstWriter(int readers, Read read, Write write) {
  std::atomic<int> readersLeft{readers};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(readers));
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      read(r);
      readersLeft.fetch_sub(1);
    });
  }
  int writes = 0;
  while (readersLeft.load() > 0) write(++writes);
  for (auto& thread : threads) thread.join();
  return writes;
}

}  // namespace tolvane::testing
