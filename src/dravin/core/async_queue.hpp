#pragma once
// A bounded, coroutine-aware first-in first-out queue with completion.
//
// Writers wait while the queue is full (that wait is back-pressure);
// readers wait while it is empty. Complete() ends the writing: pending and
// later writes fail with InvalidOperationException, readers drain what is
// queued and then receive none. Waiting writers and readers are served in
// arrival order; a cancelled write leaves nothing behind.
//
//   while (auto message = co_await queue.PopAsync(token)) Handle(*message);

#include <cstddef>
#include <deque>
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
  // ArgumentOutOfRangeException for a capacity below 1.
  explicit AsyncQueue(std::size_t capacity) : impl_(std::make_shared<Impl>()) {
    if (capacity == 0) throw ArgumentOutOfRangeException(QueueCapacityMessage);
    impl_->Capacity = capacity;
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
    Impl* state = impl_.get();
    const boost::system::error_code ec = co_await detail::SuspendAsync(
        impl_, std::move(token), [state, &item] { return state->TryPushLocked(item); },
        [state, &item](detail::Waiter&& waiter) { state->Writers.push_back({std::move(waiter), std::move(item)}); });
    if (ec == detail::CompletedCode) throw InvalidOperationException(QueueCompleteMessage);
  }

  // Appends without waiting: false when the queue is full. Throws
  // InvalidOperationException after Complete().
  bool TryPush(T item) {
    std::lock_guard lock(impl_->Mutex);
    const detail::Verdict verdict = impl_->TryPushLocked(item);
    if (verdict && *verdict == detail::CompletedCode) throw InvalidOperationException(QueueCompleteMessage);
    return verdict.has_value();
  }

  // The oldest item, waiting for one; none once the queue is complete and
  // empty.
  boost::asio::awaitable<std::optional<T>> PopAsync(StopToken token = {}) {
    Impl* state = impl_.get();
    std::optional<T> slot;
    co_await detail::SuspendAsync(
        impl_, std::move(token), [state, &slot] { return state->TryPopLocked(slot); },
        [state, &slot](detail::Waiter&& waiter) { state->Readers.push_back({std::move(waiter), &slot}); });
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
  std::size_t Capacity() const noexcept { return impl_->Capacity; }

 private:
  struct Reader {
    detail::Waiter Parked;
    std::optional<T>* Slot;
  };
  struct Writer {
    detail::Waiter Parked;
    T Item;
  };

  // Resumptions from inside these steps are posted, so they are safe under
  // the lock.
  struct Impl final : detail::WaitOwner {
    std::size_t Capacity = 1;
    bool Completed = false;
    std::deque<T> Items;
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

    // Under Mutex: hands the item to the oldest waiting reader, or queues
    // it when there is room and no writer is in line before it.
    detail::Verdict TryPushLocked(T& item) {
      if (Completed) return detail::Now(detail::CompletedCode);
      if (!Readers.empty()) {
        Reader reader = std::move(Readers.front());
        Readers.pop_front();
        *reader.Slot = std::move(item);
        detail::Resume(std::move(reader.Parked), {});
        return detail::Now();
      }
      if (Items.size() < Capacity && Writers.empty()) {
        Items.push_back(std::move(item));
        return detail::Now();
      }
      return detail::Later();
    }

    // Under Mutex: takes the oldest item into `slot`, and the oldest
    // waiting writer moves into the freed place. Done when an item was
    // taken or the queue is complete and empty.
    detail::Verdict TryPopLocked(std::optional<T>& slot) {
      if (Items.empty()) return Completed ? detail::Now() : detail::Later();
      slot = std::move(Items.front());
      Items.pop_front();
      if (!Writers.empty()) {
        Writer writer = std::move(Writers.front());
        Writers.pop_front();
        Items.push_back(std::move(writer.Item));
        detail::Resume(std::move(writer.Parked), {});
      }
      return detail::Now();
    }
  };

  std::shared_ptr<Impl> impl_;
};

}  // namespace dravin
