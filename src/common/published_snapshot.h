#pragma once
// A value that one thread replaces while other threads go on reading it.
// Every publication is a whole new immutable snapshot: a reader sees one
// snapshot or the next, never part of each, and a snapshot lives as long as
// a reader still holds it. Readers take no lock unless something was
// published since their thread last read: each thread keeps the snapshot it
// saw last and checks it against one atomic generation number.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tolvane {

template <class T>
class PublishedSnapshot {
 public:
  explicit PublishedSnapshot(T first) : current_(std::make_shared<const T>(std::move(first))) {}
  PublishedSnapshot(const PublishedSnapshot&) = delete;
  PublishedSnapshot& operator=(const PublishedSnapshot&) = delete;

  void publish(T next) {
    auto made = std::make_shared<const T>(std::move(next));
    std::shared_ptr<const T> previous;  // released after the lock: its readers may still hold it
    std::lock_guard lock(mutex_);
    previous = std::exchange(current_, std::move(made));
    generation_.fetch_add(1, std::memory_order_release);
  }

  // A copy of the current snapshot changed by `change`, published; changes
  // from two threads at once are applied one after the other, none lost.
  template <class Change>
  void update(Change&& change) {
    std::lock_guard updating(updateMutex_);
    T next = *load();
    change(next);
    publish(std::move(next));
  }

  // Any thread. The reference stays valid until this thread's next read()
  // of any PublishedSnapshot<T>: use it, do not keep it.
  const T& read() const {
    thread_local Seen seen;
    if (seen.owner != id_ || seen.generation != generation_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      seen.owner = id_;
      seen.generation = generation_.load(std::memory_order_relaxed);
      seen.snapshot = current_;
    }
    return *seen.snapshot;
  }

  // A reference to keep; takes the lock.
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  struct Seen {
    std::uint64_t owner = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<const T> snapshot;
  };

  // Tells instances apart in the per-thread record; an address could be
  // reused by a later instance.
  static inline std::atomic<std::uint64_t> nextId_{1};
  const std::uint64_t id_ = nextId_.fetch_add(1, std::memory_order_relaxed);
  std::mutex updateMutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tolvane
