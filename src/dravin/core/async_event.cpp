/*
 * Parks coroutines in a list until one Set releases them all. The flag and the list share a mutex,
 * and Set changes both in one locked step. Set and the destructor empty the list under the lock
 * and resume the waiters after leaving it.
 */
#include "dravin/core/async_event.hpp"

#include "dravin/core/async_waiters.hpp"

namespace dravin {

struct AsyncEvent::Impl final : detail::WaitOwner {
  bool IsSet = false;
  detail::WaiterList Waiters;

  std::optional<detail::Waiter> Cancel(std::uint64_t id) override { return Waiters.Remove(id); }
};

AsyncEvent::AsyncEvent() : impl_(std::make_shared<Impl>()) {}

AsyncEvent::~AsyncEvent() {
  std::vector<detail::Waiter> left;
  {
    std::lock_guard lock(impl_->Mutex);
    left = impl_->Waiters.TakeAll();
  }
  for (auto& waiter : left) detail::Resume(std::move(waiter), detail::DisposedCode);
}

void AsyncEvent::Set() {
  std::vector<detail::Waiter> woken;
  {
    std::lock_guard lock(impl_->Mutex);
    if (impl_->IsSet) return;
    impl_->IsSet = true;
    woken = impl_->Waiters.TakeAll();
  }
  for (auto& waiter : woken) detail::Resume(std::move(waiter), {});
}

bool AsyncEvent::IsSet() const {
  std::lock_guard lock(impl_->Mutex);
  return impl_->IsSet;
}

boost::asio::awaitable<void> AsyncEvent::WaitAsync(StopToken token) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->Mutex);
    // An event already set wins over a stopped token, which has not been looked at yet.
    if (impl->IsSet) co_return;
  }
  Impl* state = impl.get();
  auto check = [state] { return state->IsSet ? detail::Now() : detail::Later(); };
  auto add = [state](detail::Waiter&& waiter) { state->Waiters.Add(std::move(waiter)); };
  co_await detail::SuspendAsync(std::move(impl), std::move(token), check, add);
}

boost::asio::awaitable<void> WaitForStopAsync(StopToken token) {
  if (token.StopRequested()) co_return;
  AsyncEvent stopped;
  // Declared after the event it refers to, so it is destroyed first. The wait below takes no
  // token: the stop is to end it normally, not as a cancellation.
  StopCallback onStop(token, [&stopped] { stopped.Set(); });
  co_await stopped.WaitAsync();
}

}  // namespace dravin
