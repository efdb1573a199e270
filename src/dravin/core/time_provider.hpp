#pragma once
// The injectable time source. Production uses the system clocks; tests use a
// manual one that they advance, so that back-offs, heartbeats, time-outs and
// schedules run without sleeping.
//
// Waits are coroutines on the caller's executor; a stop of the given token
// ends a wait with OperationCanceledException. A TimeProvider must outlive
// every wait made on it (keep it alive longer than the worker pool).

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/stop_token.hpp"

namespace dravin {

class TimeProvider {
 public:
  using UtcTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~TimeProvider() = default;

  virtual UtcTime UtcNow() const = 0;
  virtual MonoTime MonotonicNow() const = 0;

  // Completes once MonotonicNow() has reached `due` (at once when it has).
  // The default waits on an Asio steady timer for the remaining time, so a
  // provider whose monotonic clock runs at the system's pace needs nothing
  // more; a manual provider overrides it.
  virtual boost::asio::awaitable<void> DelayUntilAsync(MonoTime due, StopToken token = {});

  // DelayUntilAsync for a schedule that must act on the dot: ends as soon
  // after `due` as it can. A sleep alone ends late by the host's wake-up
  // latency (tens of microseconds on a virtual machine, whatever the timer
  // slack), so the system source sleeps until `lead` before `due` and
  // spins the rest on the calling thread: up to `lead` of CPU per wait,
  // and the executor runs nothing else meanwhile. The default is
  // DelayUntilAsync: a clock that is not the host's has no wake-up to beat.
  virtual boost::asio::awaitable<void> DelayUntilPreciseAsync(MonoTime due, std::chrono::nanoseconds lead,
                                                              StopToken token = {});

  // Waits `delay` on this provider's monotonic clock; zero or less only
  // checks the token.
  boost::asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, StopToken token = {});

  // `time + delay`, held at the clock's limits instead of overflowing (a
  // huge delay means "practically never").
  static MonoTime SaturatingAdd(MonoTime time, std::chrono::nanoseconds delay) noexcept;

  // The process-wide system time source.
  static TimeProvider& System();
};

}  // namespace dravin
