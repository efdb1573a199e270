/*
 * Turns relative and absolute delays into waits on a provider's monotonic clock, and supplies the
 * provider that reads the host's clocks. DelayAsync reduces to DelayUntilAsync, which arms a
 * steady timer for the time that remains. The system provider's precise wait uses that same timer
 * for most of the span and then polls the clock.
 */
#include "dravin/core/time_provider.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "dravin/core/spin_pause.hpp"
#include "dravin/core/stop_aware.hpp"

namespace dravin {

namespace {

class SystemTimeProvider final : public TimeProvider {
 public:
  UtcTime UtcNow() const override { return std::chrono::system_clock::now(); }
  MonoTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }

  boost::asio::awaitable<void> DelayUntilPreciseAsync(MonoTime due, std::chrono::nanoseconds lead,
                                                      StopToken token) override {
    // A negative lead counts as zero, as it would otherwise move the sleep's end past `due`. With
    // a lead of 200 us and `due` 10 ms away, the timer takes 9.8 ms and the loop the rest.
    co_await DelayUntilAsync(SaturatingAdd(due, -std::max(lead, std::chrono::nanoseconds::zero())), token);
    while (std::chrono::steady_clock::now() < due) {
      token.ThrowIfStopRequested();
      SpinPause();
    }
  }
};

}  // namespace

TimeProvider::MonoTime TimeProvider::SaturatingAdd(MonoTime time, std::chrono::nanoseconds delay) noexcept {
  using Rep = MonoTime::duration::rep;
  const auto step = std::chrono::duration_cast<MonoTime::duration>(delay).count();
  const Rep base = time.time_since_epoch().count();
  Rep sum;
  if (__builtin_add_overflow(base, step, &sum)) {
    // The sum can overflow only in the direction of `step`, so its sign picks the limit.
    sum = step > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return MonoTime(MonoTime::duration(sum));
}

boost::asio::awaitable<void> TimeProvider::DelayUntilAsync(MonoTime due, StopToken token) {
  token.ThrowIfStopRequested();
  const auto remaining = due - MonotonicNow();
  if (remaining <= MonoTime::duration::zero()) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // `remaining` was measured on MonotonicNow(), which an override may count from another origin,
  // so it is re-based on the clock the timer reads.
  timer.expires_at(SaturatingAdd(std::chrono::steady_clock::now(), remaining));
  co_await timer.async_wait(StopAware(token));
}

boost::asio::awaitable<void> TimeProvider::DelayUntilPreciseAsync(MonoTime due, std::chrono::nanoseconds,
                                                                  StopToken token) {
  co_await DelayUntilAsync(due, std::move(token));
}

boost::asio::awaitable<void> TimeProvider::DelayAsync(std::chrono::nanoseconds delay, StopToken token) {
  token.ThrowIfStopRequested();
  if (delay <= std::chrono::nanoseconds::zero()) co_return;
  co_await DelayUntilAsync(SaturatingAdd(MonotonicNow(), delay), std::move(token));
}

TimeProvider& TimeProvider::System() {
  static SystemTimeProvider instance;
  return instance;
}

}  // namespace dravin
