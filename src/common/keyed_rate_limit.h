#pragma once
// A token bucket per key (a source address, say): each key may take `rate`
// tokens per second, with a burst of `rate`. The table is bounded; when it
// is full, keys whose bucket has refilled completely are forgotten (they
// carry no state worth keeping), and if none has, the key asking now is
// refused, so a flood of new keys cannot grow memory.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <unordered_map>

namespace tolvane {

template <typename Key, typename Hash = std::hash<Key>>
class KeyedRateLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  KeyedRateLimit(std::uint32_t perSecond, std::size_t maxKeys, Clock clock)
      : rate_(perSecond), maxKeys_(std::max<std::size_t>(maxKeys, 1)), clock_(std::move(clock)) {}

  // Takes one token for `key`; false when its bucket is empty.
  bool take(const Key& key) {
    if (rate_ == 0) return true;
    const auto now = clock_();
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
      if (buckets_.size() >= maxKeys_) {
        forgetFull(now);
        if (buckets_.size() >= maxKeys_) return false;
      }
      found = buckets_.emplace(key, Bucket{double(rate_), now}).first;
    }
    Bucket& bucket = found->second;
    refill(bucket, now);
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
  }

  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point updated;
  };

  void refill(Bucket& bucket, std::chrono::steady_clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    if (elapsed > 0) bucket.tokens = std::min(double(rate_), bucket.tokens + elapsed * rate_);
    bucket.updated = std::max(bucket.updated, now);
  }

  void forgetFull(std::chrono::steady_clock::time_point now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      refill(it->second, now);
      it = it->second.tokens >= double(rate_) ? buckets_.erase(it) : std::next(it);
    }
  }

  std::uint32_t rate_;
  std::size_t maxKeys_;
  Clock clock_;
  std::unordered_map<Key, Bucket, Hash> buckets_;
};

}  // namespace tolvane
