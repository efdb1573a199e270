/*
 * Keeps the next due time in next_: a wait sleeps until then, or not at all when it has passed,
 * and then works out the following one from start_, so late wake-ups add no drift.
 */
#include "dravin/core/periodic_timer.hpp"

#include "dravin/core/errors.hpp"

namespace dravin {

namespace {
constexpr const char* BadPeriodMessage = "a periodic timer's period must be positive";
}

PeriodicTimer::PeriodicTimer(TimeProvider& time, std::chrono::nanoseconds period, std::chrono::nanoseconds wakeLead)
    : time_(time), period_(period), wakeLead_(wakeLead), start_(time.MonotonicNow()) {
  if (period <= std::chrono::nanoseconds::zero()) throw ArgumentOutOfRangeException(BadPeriodMessage);
  next_ = start_ + period_;
}

boost::asio::awaitable<void> PeriodicTimer::WaitForNextTickAsync(StopToken token) {
  token.ThrowIfStopRequested();
  if (time_.MonotonicNow() < next_) {
    if (wakeLead_ > std::chrono::nanoseconds::zero()) {
      co_await time_.DelayUntilPreciseAsync(next_, wakeLead_, token);
    } else {
      co_await time_.DelayUntilAsync(next_, token);
    }
  }
  // The first grid point after now: a tick exactly now is the one taken.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(time_.MonotonicNow() - start_);
  // The division drops the part period: with a 10 s period, 25 s elapsed gives (2 + 1) * 10 = 30
  // s, and exactly 20 s also gives 30 s.
  next_ = start_ + (elapsed / period_ + 1) * period_;
}

}  // namespace dravin
