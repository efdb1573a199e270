/*
 * Keeps a wall clock, a monotonic clock and a list of parked waits behind one mutex, in an Impl
 * shared with the waiting coroutines. DelayUntilAsync parks a coroutine in that list, sorted by
 * due time, unless its time has already come. Advance takes waits off the front, brings both
 * clocks up to each due time and resumes the waiter with the mutex released. With a driven
 * io_context, ready handlers run between firings, so new waits can join the same pass. Destruction
 * resumes whatever is still parked with DisposedCode.
 */
#include "support/manual_time_provider.hpp"

#include <list>
#include <mutex>
#include <optional>

#include "dravin/core/async_waiters.hpp"

namespace dravin::testing {

struct ManualTimeProvider::Impl final : detail::WaitOwner {
  struct Timed {
    MonoTime Due;
    detail::Waiter Parked;
  };

  UtcTime Utc;
  MonoTime Mono;
  // Ordered by due time, then by arrival.
  std::list<Timed> Waits;
  std::condition_variable WaitsChanged;
  std::size_t PreciseWaits = 0;
  std::chrono::nanoseconds LastPreciseLead{0};

  // Takes the wait out and hands it back for the caller to resume; empty when the id is not
  // parked, for example because Advance took it first. No lock is taken here, so Mutex must
  // already be held.
  std::optional<detail::Waiter> Cancel(std::uint64_t id) override {
    for (auto it = Waits.begin(); it != Waits.end(); ++it) {
      if (it->Parked.Id == id) {
        detail::Waiter waiter = std::move(it->Parked);
        Waits.erase(it);
        return waiter;
      }
    }
    return std::nullopt;
  }

  void Insert(MonoTime due, detail::Waiter&& waiter) {
    // Passing equal due times as well keeps arrival order: with 5, 5 and 9 parked, a new 5 goes in
    // just before the 9.
    auto at = Waits.begin();
    while (at != Waits.end() && at->Due <= due) ++at;
    Waits.insert(at, Timed{due, std::move(waiter)});
    WaitsChanged.notify_all();
  }
};

ManualTimeProvider::UtcTime ManualTimeProvider::DefaultStart() {
  using namespace std::chrono;
  return UtcTime(sys_days(year(2026) / January / 1));
}

ManualTimeProvider::ManualTimeProvider(UtcTime start, boost::asio::io_context* driven)
    : impl_(std::make_shared<Impl>()), driven_(driven) {
  impl_->Utc = start;
  // An arbitrary origin, far from zero like a real monotonic clock.
  impl_->Mono = MonoTime(std::chrono::hours(1000));
}

ManualTimeProvider::~ManualTimeProvider() {
  std::list<Impl::Timed> left;
  {
    std::lock_guard lock(impl_->Mutex);
    // Emptied under the lock but resumed outside it, since a woken coroutine may need Mutex again.
    left.swap(impl_->Waits);
  }
  for (auto& timed : left) detail::Resume(std::move(timed.Parked), detail::DisposedCode);
}

ManualTimeProvider::UtcTime ManualTimeProvider::UtcNow() const {
  std::lock_guard lock(impl_->Mutex);
  return impl_->Utc;
}

ManualTimeProvider::MonoTime ManualTimeProvider::MonotonicNow() const {
  std::lock_guard lock(impl_->Mutex);
  return impl_->Mono;
}

boost::asio::awaitable<void> ManualTimeProvider::DelayUntilAsync(MonoTime due, StopToken token) {
  Impl* state = impl_.get();
  auto check = [state, due] { return due <= state->Mono ? detail::Now() : detail::Later(); };
  auto add = [state, due](detail::Waiter&& waiter) { state->Insert(due, std::move(waiter)); };
  co_await detail::SuspendAsync(impl_, std::move(token), check, add);
}

void ManualTimeProvider::RunReady() {
  if (!driven_) return;
  // poll() stops the context when it runs out of work, and a stopped context runs nothing until it
  // is restarted.
  if (driven_->stopped()) driven_->restart();
  driven_->poll();
}

void ManualTimeProvider::Advance(std::chrono::nanoseconds by) {
  MonoTime target;
  {
    std::lock_guard lock(impl_->Mutex);
    target = impl_->Mono + std::chrono::duration_cast<MonoTime::duration>(by);
  }
  // Lets coroutines that are already ready reach their waits before the first look at the list.
  RunReady();
  for (;;) {
    std::optional<detail::Waiter> due;
    {
      std::lock_guard lock(impl_->Mutex);
      // With waits due at +10 ms and +30 ms, Advance(20 ms) fires the first at +10, then leaves
      // the clock at +20 and the second parked.
      if (impl_->Waits.empty() || impl_->Waits.front().Due > target) {
        // Under the same lock as the look: a wait that a woken coroutine
        // begins on another thread either is seen here or finds the clock
        // at the target and does not park, so none that fell due is left
        // behind the clock.
        if (target > impl_->Mono) {
          impl_->Utc += std::chrono::duration_cast<UtcTime::duration>(target - impl_->Mono);
          impl_->Mono = target;
        }
        break;
      }
      auto& first = impl_->Waits.front();
      if (first.Due > impl_->Mono) {
        impl_->Utc += std::chrono::duration_cast<UtcTime::duration>(first.Due - impl_->Mono);
        impl_->Mono = first.Due;
      }
      due.emplace(std::move(first.Parked));
      impl_->Waits.pop_front();
    }
    detail::Resume(std::move(*due), {});
    RunReady();
  }
  RunReady();
}

void ManualTimeProvider::SetUtcNow(UtcTime now) {
  std::lock_guard lock(impl_->Mutex);
  impl_->Utc = now;
}

boost::asio::awaitable<void> ManualTimeProvider::DelayUntilPreciseAsync(MonoTime due, std::chrono::nanoseconds lead,
                                                                        StopToken token) {
  {
    std::lock_guard lock(impl_->Mutex);
    ++impl_->PreciseWaits;
    impl_->LastPreciseLead = lead;
  }
  co_await DelayUntilAsync(due, std::move(token));
}

std::size_t ManualTimeProvider::PreciseWaits() const {
  std::lock_guard lock(impl_->Mutex);
  return impl_->PreciseWaits;
}

std::chrono::nanoseconds ManualTimeProvider::LastPreciseLead() const {
  std::lock_guard lock(impl_->Mutex);
  return impl_->LastPreciseLead;
}

std::size_t ManualTimeProvider::PendingWaits() const {
  std::lock_guard lock(impl_->Mutex);
  return impl_->Waits.size();
}

bool ManualTimeProvider::WaitForPendingWaits(std::size_t count, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lock(impl_->Mutex);
  // Insert alone notifies: a fired or cancelled wait lowers the count and cannot make this true.
  return impl_->WaitsChanged.wait_for(lock, realTimeout, [&] { return impl_->Waits.size() >= count; });
}

}  // namespace dravin::testing
