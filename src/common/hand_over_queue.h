#pragma once
// Items handed from any thread to one consuming thread, in batches: the
// producer that finds the consumer idle is told to wake it (once), and the
// consumer takes everything queued at each wake-up. Bounded in items and
// in bytes: beyond either bound a push is refused, so a consumer that
// cannot keep up sheds what it cannot carry instead of growing memory.
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvane {

template <typename T>
class HandOverQueue {
 public:
  HandOverQueue(std::size_t maxItems, std::size_t maxBytes) : maxItems_(maxItems), maxBytes_(maxBytes) {}

  struct Pushed {
    std::size_t refused = 0;  // items beyond the bounds, not queued (the caller counts them)
    bool wake = false;        // the consumer was idle: the caller must schedule takeAll() on it
  };

  // Queues `items` (whose sizes are `bytes(item)`) in order until a bound
  // is reached, and clears `items`; `refused(item)` sees each one refused.
  template <typename Bytes, typename Refused = void (*)(const T&)>
  Pushed push(std::vector<T>& items, Bytes bytes, Refused refused = [](const T&) {}) {
    Pushed result;
    {
      const std::lock_guard lock(mutex_);
      for (T& item : items) {
        const std::size_t size = bytes(item);
        if (queued_.size() >= maxItems_ || bytesQueued_ + size > maxBytes_) {
          ++result.refused;
          refused(item);
          continue;
        }
        bytesQueued_ += size;
        queued_.push_back(std::move(item));
      }
      if (!queued_.empty() && !wakePending_) {
        wakePending_ = true;
        result.wake = true;
      }
    }
    items.clear();
    return result;
  }

  // Everything queued, oldest first; the next push wakes the consumer again.
  // `into` is cleared first, so the consumer can reuse one vector.
  void takeAll(std::vector<T>& into) {
    into.clear();
    const std::lock_guard lock(mutex_);
    std::swap(into, queued_);
    bytesQueued_ = 0;
    wakePending_ = false;
  }

  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return queued_.size();
  }

 private:
  const std::size_t maxItems_;
  const std::size_t maxBytes_;
  mutable std::mutex mutex_;
  std::vector<T> queued_;
  std::size_t bytesQueued_ = 0;
  bool wakePending_ = false;
};

}  // namespace tolvane
