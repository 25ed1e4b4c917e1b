#pragma once
// Unbounded single-producer single-consumer queue with split ends.
//
// Sending never blocks and fails only once the receiving end is gone.
// Receiving is a non-blocking attempt: an item, empty, or disconnected
// (the sending end is gone and nothing is left). The receiver may install a
// wake-up that the sender runs after every push, when it wakes the receiver
// explicitly, and when it is released, so an event loop can sleep until
// there is something to do instead of polling.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvane {

enum class TryReceive { Item, Empty, Disconnected };

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> items;
  bool senderAlive = true;
  bool receiverAlive = true;
  std::uint64_t pushed = 0;  // items ever appended, for ordering other news against them
  // Items the receiver has taken but not yet done with; they count against
  // a batch's limit as if still queued.
  std::size_t held = 0;
  // Run under `mutex`, so a receiver that clears it can never race with a
  // sender that is about to call it.
  std::function<void()> wakeup;

  void wakeLocked() {
    if (wakeup) wakeup();
  }
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  // Appends an item; false (and the item dropped) when the receiver is gone.
  bool send(T item) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiverAlive) return false;
    state_->items.push_back(std::move(item));
    ++state_->pushed;
    state_->wakeLocked();
    return true;
  }

  enum class Batch { Queued, Full, Closed };

  // Appends every item, in order, in one lock hold and with one wake-up; or
  // none of them if that would make the queue, with what the receiver
  // holds, longer than `limit` (Full) or the receiver is gone (Closed).
  template <typename Container>
  Batch sendAll(Container&& batch, std::size_t limit) {
    if (!state_) return Batch::Closed;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiverAlive) return Batch::Closed;
    if (state_->items.size() + state_->held + batch.size() > limit) return Batch::Full;
    for (auto& item : batch) state_->items.push_back(std::move(item));
    state_->pushed += batch.size();
    state_->wakeLocked();
    return Batch::Queued;
  }

  // Runs the receiver's wake-up without sending anything.
  void wake() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wakeLocked();
  }

  // How many items this end has appended so far; with the receiver's own
  // count it tells which items came before something reported elsewhere.
  std::uint64_t pushedCount() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->pushed;
  }

  // Items waiting right now: in the queue, and taken but held by the receiver.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size() + state_->held;
  }

  bool receiverAlive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiverAlive;
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->senderAlive = false;
      state_->wakeLocked();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Takes the oldest item into `out` without waiting.
  TryReceive tryReceive(T& out) {
    if (!state_) return TryReceive::Disconnected;
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      out = std::move(state_->items.front());
      state_->items.pop_front();
      return TryReceive::Item;
    }
    return state_->senderAlive ? TryReceive::Empty : TryReceive::Disconnected;
  }

  // Moves every queued item to the back of `out` in one lock hold.
  // Returns Disconnected when the sender is gone and nothing was left.
  template <typename Container>
  TryReceive drainInto(Container& out) {
    if (!state_) return TryReceive::Disconnected;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      return state_->senderAlive ? TryReceive::Empty : TryReceive::Disconnected;
    }
    for (auto& item : state_->items) out.push_back(std::move(item));
    state_->items.clear();
    return TryReceive::Item;
  }

  // Whether the sending end still exists; consumes nothing, so items still
  // queued after the sender left stay receivable.
  bool senderAlive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->senderAlive;
  }

  // Puts taken items back at the front, in order, as if never taken (the
  // receiver found it cannot use them now; the next take gets them first).
  template <typename Container>
  void putBack(Container&& items) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->items.insert(state_->items.begin(), std::make_move_iterator(items.begin()),
                         std::make_move_iterator(items.end()));
  }

  // How many taken items the receiver still holds (waiting elsewhere before
  // they are done with): they count against the sender's batch limit.
  void setHeld(std::size_t count) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->held = count;
  }

  // Installs (or, with an empty function, removes) the wake-up the sender runs.
  // It runs on the sender's thread under the queue's lock: keep it short.
  void setWakeup(std::function<void()> wakeup) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wakeup = std::move(wakeup);
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiverAlive = false;
      state_->wakeup = nullptr;
      state_->items.clear();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> makeChannel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tolvane
