#pragma once
// A bounded, coroutine-aware first-in first-out queue with completion.
//
// Writers wait while the queue is full (that wait is back-pressure): full
// by count, or by weight when items carry one (bytes, say). An item heavier
// than the whole weight budget waits until the queue is empty and then goes
// in alone. Readers wait while it is empty. Complete() ends the writing:
// pending and later writes fail with InvalidOperationException, readers
// drain what is queued and then receive none. Waiting writers and readers are served in
// arrival order; a cancelled write leaves nothing behind.
//
//   while (auto message = co_await queue.PopAsync(token)) Handle(*message);

#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/async_waiters.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/stop_token.hpp"

namespace dravin {

inline constexpr const char* QueueCompleteMessage = "the queue is complete and takes no more items";
inline constexpr const char* QueueCapacityMessage = "queue capacity must be positive";

template <typename T>
class AsyncQueue {
 public:
  static constexpr std::size_t NoWeightLimit = std::numeric_limits<std::size_t>::max();

  // At most `capacity` items, weighing together at most `weightBudget`.
  // ArgumentOutOfRangeException for a capacity below 1.
  explicit AsyncQueue(std::size_t capacity, std::size_t weightBudget = NoWeightLimit)
      : impl_(std::make_shared<Impl>()) {
    if (capacity == 0) throw ArgumentOutOfRangeException(QueueCapacityMessage);
    impl_->Capacity = capacity;
    impl_->WeightBudget = weightBudget;
  }
  // Parked readers and writers end with ObjectDisposedException.
  ~AsyncQueue() {
    std::lock_guard lock(impl_->Mutex);
    for (auto& reader : impl_->Readers) detail::Resume(std::move(reader.Parked), detail::DisposedCode);
    for (auto& writer : impl_->Writers) detail::Resume(std::move(writer.Parked), detail::DisposedCode);
    impl_->Readers.clear();
    impl_->Writers.clear();
  }
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Appends the item, waiting while the queue is full; a cancelled wait
  // leaves the item out.
  boost::asio::awaitable<void> PushAsync(T item, StopToken token = {}) {
    return PushAsync(std::move(item), 0, std::move(token));
  }
  // The same for an item of the given weight.
  boost::asio::awaitable<void> PushAsync(T item, std::size_t weight, StopToken token) {
    Impl* state = impl_.get();
    auto check = [state, &item, weight] { return state->TryPushLocked(item, weight); };
    auto add = [state, &item, weight](detail::Waiter&& waiter) {
      state->Writers.push_back({std::move(waiter), std::move(item), weight});
    };
    const boost::system::error_code ec = co_await detail::SuspendAsync(impl_, std::move(token), check, add);
    if (ec == detail::CompletedCode) throw InvalidOperationException(QueueCompleteMessage);
  }

  // Appends without waiting: false when the queue is full. Throws
  // InvalidOperationException after Complete().
  bool TryPush(T item, std::size_t weight = 0) {
    std::lock_guard lock(impl_->Mutex);
    const detail::Verdict verdict = impl_->TryPushLocked(item, weight);
    if (verdict && *verdict == detail::CompletedCode) throw InvalidOperationException(QueueCompleteMessage);
    return verdict.has_value();
  }

  // The oldest item, waiting for one; none once the queue is complete and
  // empty.
  boost::asio::awaitable<std::optional<T>> PopAsync(StopToken token = {}) {
    Impl* state = impl_.get();
    std::optional<T> slot;
    auto check = [state, &slot] { return state->TryPopLocked(slot); };
    auto add = [state, &slot](detail::Waiter&& waiter) { state->Readers.push_back({std::move(waiter), &slot}); };
    co_await detail::SuspendAsync(impl_, std::move(token), check, add);
    co_return std::move(slot);
  }

  // The oldest item when one is queued.
  std::optional<T> TryPop() {
    std::optional<T> slot;
    std::lock_guard lock(impl_->Mutex);
    if (!impl_->Items.empty()) impl_->TryPopLocked(slot);
    return slot;
  }

  // No more items: waiting writers fail, readers drain and then get none.
  // Repeating it does nothing.
  void Complete() {
    std::lock_guard lock(impl_->Mutex);
    if (impl_->Completed) return;
    impl_->Completed = true;
    for (auto& writer : impl_->Writers) detail::Resume(std::move(writer.Parked), detail::CompletedCode);
    impl_->Writers.clear();
    // Readers wait only while nothing is queued: they all get none.
    for (auto& reader : impl_->Readers) detail::Resume(std::move(reader.Parked), {});
    impl_->Readers.clear();
  }

  bool IsCompleted() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->Completed;
  }
  std::size_t Count() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->Items.size();
  }
  // The weight of the items queued.
  std::size_t Weight() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->Weight;
  }
  std::size_t Capacity() const noexcept { return impl_->Capacity; }
  std::size_t WeightBudget() const noexcept { return impl_->WeightBudget; }

 private:
  struct Reader {
    detail::Waiter Parked;
    std::optional<T>* Slot;
  };
  struct Writer {
    detail::Waiter Parked;
    T Item;
    std::size_t ItemWeight;
  };
  struct Entry {
    T Item;
    std::size_t ItemWeight;
  };

  // Resumptions from inside these steps are posted, so they are safe under
  // the lock.
  struct Impl final : detail::WaitOwner {
    std::size_t Capacity = 1;
    std::size_t WeightBudget = NoWeightLimit;
    std::size_t Weight = 0;
    bool Completed = false;
    std::deque<Entry> Items;
    std::list<Reader> Readers;
    std::list<Writer> Writers;

    std::optional<detail::Waiter> Cancel(std::uint64_t id) override {
      for (auto it = Readers.begin(); it != Readers.end(); ++it) {
        if (it->Parked.Id == id) {
          detail::Waiter waiter = std::move(it->Parked);
          Readers.erase(it);
          return waiter;
        }
      }
      for (auto it = Writers.begin(); it != Writers.end(); ++it) {
        if (it->Parked.Id == id) {
          detail::Waiter waiter = std::move(it->Parked);
          Writers.erase(it);
          return waiter;
        }
      }
      return std::nullopt;
    }

    // Under Mutex: whether an item of `weight` fits now.
    bool HasRoomLocked(std::size_t weight) const noexcept {
      if (Items.empty()) return true;
      return Items.size() < Capacity && Weight <= WeightBudget && weight <= WeightBudget - Weight;
    }

    // Under Mutex: hands the item to the oldest waiting reader, or queues
    // it when there is room and no writer is in line before it.
    detail::Verdict TryPushLocked(T& item, std::size_t weight) {
      if (Completed) return detail::Now(detail::CompletedCode);
      if (!Readers.empty()) {
        Reader reader = std::move(Readers.front());
        Readers.pop_front();
        *reader.Slot = std::move(item);
        detail::Resume(std::move(reader.Parked), {});
        return detail::Now();
      }
      if (Writers.empty() && HasRoomLocked(weight)) {
        Items.push_back({std::move(item), weight});
        Weight += weight;
        return detail::Now();
      }
      return detail::Later();
    }

    // Under Mutex: takes the oldest item into `slot`, and the waiting
    // writers move into the freed room, oldest first. Done when an item was
    // taken or the queue is complete and empty.
    detail::Verdict TryPopLocked(std::optional<T>& slot) {
      if (Items.empty()) return Completed ? detail::Now() : detail::Later();
      slot = std::move(Items.front().Item);
      Weight -= Items.front().ItemWeight;
      Items.pop_front();
      while (!Writers.empty() && HasRoomLocked(Writers.front().ItemWeight)) {
        Writer writer = std::move(Writers.front());
        Writers.pop_front();
        Items.push_back({std::move(writer.Item), writer.ItemWeight});
        Weight += writer.ItemWeight;
        detail::Resume(std::move(writer.Parked), {});
      }
      return detail::Now();
    }
  };

  std::shared_ptr<Impl> impl_;
};

}  // namespace dravin
