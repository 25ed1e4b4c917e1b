#pragma once
// A counter that one thread increments and any thread may read (metrics).
// Increments are a plain load and store, no locked instruction: correct as
// long as only one thread at a time writes it.
#include <atomic>
#include <cstdint>

namespace tolvane {

class RelaxedCounter {
 public:
  RelaxedCounter(std::uint64_t value = 0) : value_(value) {}
  RelaxedCounter(const RelaxedCounter& other) : value_(other.load()) {}
  RelaxedCounter& operator=(const RelaxedCounter& other) {
    value_.store(other.load(), std::memory_order_relaxed);
    return *this;
  }
  RelaxedCounter& operator=(std::uint64_t value) {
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
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    return *this;
  }
  std::uint64_t load() const { return value_.load(std::memory_order_relaxed); }
  operator std::uint64_t() const { return load(); }

 private:
  std::atomic<std::uint64_t> value_;
};

}  // namespace tolvane
