#pragma once
// A periodic timer on a TimeProvider that never bursts: ticks lie on the
// grid start + k * period. A tick that falls due while nobody waits is
// delivered once, at once, to the next wait; every other tick missed
// meanwhile is skipped, and the following tick is again on the grid.
//
//   PeriodicTimer timer(time, std::chrono::seconds(10));
//   for (;;) {
//     co_await timer.WaitForNextTickAsync(stop);   // a stop ends the loop
//     SendHeartbeat();
//   }
//
// One consumer at a time; the timer holds no resources between waits.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/stop_token.hpp"
#include "dravin/core/time_provider.hpp"

namespace dravin {

class PeriodicTimer {
 public:
  // The grid starts now; the first tick is one period from now.
  // ArgumentOutOfRangeException for a period that is not positive.
  // A positive `wakeLead` makes every wait a TimeProvider precise wait with
  // that lead (ticks on the dot, at the price of spinning up to the lead).
  PeriodicTimer(TimeProvider& time, std::chrono::nanoseconds period,
                std::chrono::nanoseconds wakeLead = std::chrono::nanoseconds::zero());

  // Completes at the next tick; OperationCanceledException when the token
  // stops (also when it already has, even with a tick due).
  boost::asio::awaitable<void> WaitForNextTickAsync(StopToken token = {});

  std::chrono::nanoseconds Period() const noexcept { return period_; }
  TimeProvider::MonoTime NextTick() const noexcept { return next_; }

 private:
  TimeProvider& time_;
  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds wakeLead_;
  TimeProvider::MonoTime start_;
  TimeProvider::MonoTime next_;
};

}  // namespace dravin
