#include "common/relaxed_counter.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <thread>

namespace tolvane {
namespace {

constexpr std::uint64_t kIncrements = 100000;

TEST(RelaxedCounter, OneWriterIsReadWhileItCountsAndLosesNothing) {
  RelaxedCounter counter;
  std::thread writer([&] {
    for (std::uint64_t i = 0; i < kIncrements; ++i) ++counter;
  });
  std::uint64_t last = 0;
  while (last < kIncrements) {
    const std::uint64_t seen = counter.load();
    ASSERT_GE(seen, last) << "a reader never sees the count go back";
    last = seen;
  }
  writer.join();
  EXPECT_EQ(counter.load(), kIncrements);
}

#if TOLVANE_CHECK_ONE_WRITER
[[noreturn]] void countFromTwoThreads() {
  RelaxedCounter counter;
  std::thread first([&] {
    for (std::uint64_t i = 0; i < kIncrements; ++i) ++counter;
  });
  std::thread second([&] {
    for (std::uint64_t i = 0; i < kIncrements; ++i) counter += 1;
  });
  first.join();
  second.join();
  std::exit(0);
}
#endif

// The one-writer rule is invisible to the sanitizer on the atomic itself; this
// shows that a second writer is reported all the same.
TEST(RelaxedCounter, ASecondWriterIsReportedByThreadSanitizer) {
#if TOLVANE_CHECK_ONE_WRITER
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sanitizer turns the exit status 0 into its own (TSAN_OPTIONS exitcode).
  const auto failed = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; };
  EXPECT_EXIT(countFromTwoThreads(), failed, "ThreadSanitizer: data race");
#else
  GTEST_SKIP() << "only a ThreadSanitizer build checks the writers";
#endif
}

}  // namespace
}  // namespace tolvane
