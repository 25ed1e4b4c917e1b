#pragma once
// A race between readers on their own threads and one writer on the
// calling thread: the writer writes again and again for exactly as long as
// any reader still reads, and the readers begin only once the first write is
// done, so writes overlap the reads however the threads are scheduled (a
// writer descheduled until the readers were done would otherwise write
// nothing), and the race ends when the readers' bounded work does.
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
  std::atomic<bool> written{false};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(readers));
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      while (!written.load()) std::this_thread::yield();
      read(r);
      readersLeft.fetch_sub(1);
    });
  }
  int writes = 0;
  do {
    write(++writes);
    written.store(true);
  } while (readersLeft.load() > 0);
  for (auto& thread : threads) thread.join();
  return writes;
}

}  // namespace tolvane::testing
