/*
 * Counts free permits and parks coroutines that find none. Release hands permits to parked waiters
 * in order of arrival and adds only the remainder to the count. The count and the list are guarded
 * by one mutex, and waiters are resumed after it is released.
 */
#include "dravin/core/async_semaphore.hpp"

#include <string>

#include "dravin/core/async_waiters.hpp"
#include "dravin/core/errors.hpp"

namespace dravin {

namespace {
constexpr const char* BadCountsMessage = "semaphore counts must satisfy 0 <= initial <= maximum and maximum > 0";
constexpr const char* BadReleaseMessage = "semaphore release count must be positive";
constexpr const char* FullMessage = "releasing would exceed the semaphore's maximum count";
}  // namespace

struct AsyncSemaphore::Impl final : detail::WaitOwner {
  // Wider than the 32-bit arguments, so that adding a release count to it cannot overflow before
  // the check against Max.
  std::int64_t Count = 0;
  std::int64_t Max = 0;
  detail::WaiterList Waiters;

  std::optional<detail::Waiter> Cancel(std::uint64_t id) override { return Waiters.Remove(id); }
};

AsyncSemaphore::AsyncSemaphore(std::int32_t initialCount, std::int32_t maxCount) : impl_(std::make_shared<Impl>()) {
  if (maxCount <= 0 || initialCount < 0 || initialCount > maxCount) throw ArgumentOutOfRangeException(BadCountsMessage);
  impl_->Count = initialCount;
  impl_->Max = maxCount;
}

AsyncSemaphore::~AsyncSemaphore() {
  std::vector<detail::Waiter> left;
  {
    std::lock_guard lock(impl_->Mutex);
    left = impl_->Waiters.TakeAll();
  }
  for (auto& waiter : left) detail::Resume(std::move(waiter), detail::DisposedCode);
}

boost::asio::awaitable<void> AsyncSemaphore::WaitAsync(StopToken token) {
  Impl* state = impl_.get();
  auto check = [state] {
    // A free permit is not enough: with others parked, the newcomer must queue behind them.
    if (state->Count > 0 && state->Waiters.Empty()) {
      --state->Count;
      return detail::Now();
    }
    return detail::Later();
  };
  auto add = [state](detail::Waiter&& waiter) { state->Waiters.Add(std::move(waiter)); };
  co_await detail::SuspendAsync(impl_, std::move(token), check, add);
}

bool AsyncSemaphore::TryWait() {
  std::lock_guard lock(impl_->Mutex);
  if (impl_->Count > 0 && impl_->Waiters.Empty()) {
    --impl_->Count;
    return true;
  }
  return false;
}

void AsyncSemaphore::Release(std::int32_t count) {
  if (count <= 0) throw ArgumentOutOfRangeException(BadReleaseMessage);
  std::vector<detail::Waiter> woken;
  {
    std::lock_guard lock(impl_->Mutex);
    // Checked before any waiter is taken, so a refused release changes nothing. Permits bound for
    // waiters count too: with Max 1 and Count 0, releasing 2 throws even if two coroutines are
    // parked.
    if (impl_->Count + count > impl_->Max) throw InvalidOperationException(FullMessage);
    std::int64_t left = count;
    while (left > 0) {
      auto waiter = impl_->Waiters.TakeFirst();
      if (!waiter) break;
      woken.push_back(std::move(*waiter));
      --left;
    }
    // Only what no waiter took becomes free: releasing 3 with two parked wakes both and adds 1.
    impl_->Count += left;
  }
  for (auto& waiter : woken) detail::Resume(std::move(waiter), {});
}

std::int32_t AsyncSemaphore::CurrentCount() const {
  std::lock_guard lock(impl_->Mutex);
  return static_cast<std::int32_t>(impl_->Count);
}

std::size_t AsyncSemaphore::WaiterCount() const {
  std::lock_guard lock(impl_->Mutex);
  return impl_->Waiters.Size();
}

}  // namespace dravin
