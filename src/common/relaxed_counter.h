#pragma once
// A counter that one thread increments and any thread may read (metrics).
// Increments are a plain load and store, no locked instruction: correct as
// long as only one thread at a time writes it.
#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define TOLVANE_CHECK_ONE_WRITER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVANE_CHECK_ONE_WRITER 1
#endif
#endif

namespace tolvane {

class RelaxedCounter {
 public:
  RelaxedCounter(std::uint64_t value = 0) : value_(value) {}
  RelaxedCounter(const RelaxedCounter& other) : value_(other.load()) {}
  RelaxedCounter& operator=(const RelaxedCounter& other) {
    noteWrite();
    value_.store(other.load(), std::memory_order_relaxed);
    return *this;
  }
  RelaxedCounter& operator=(std::uint64_t value) {
    noteWrite();
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }

  RelaxedCounter& operator++() { return *this += 1; }
  std::uint64_t operator++(int) {
    const std::uint64_t before = load();
    *this += 1;
    return before;
  }
  RelaxedCounter& operator+=(std::uint64_t n) {
    noteWrite();
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    return *this;
  }
  std::uint64_t load() const { return value_.load(std::memory_order_relaxed); }
  operator std::uint64_t() const { return load(); }

 private:
#if TOLVANE_CHECK_ONE_WRITER
  // Two writers lose increments without a data race the sanitizer could see
  // (every access is atomic), so each write also touches a plain field that
  // only writers touch: unordered writes from two threads are reported there.
  void noteWrite() { ++writes_; }
  std::uint64_t writes_ = 0;
#else
  void noteWrite() {}
#endif
  std::atomic<std::uint64_t> value_;
};

}  // namespace tolvane
