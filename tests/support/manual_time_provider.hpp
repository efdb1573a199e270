#pragma once
// A time source that tests move by hand: nothing waits for real time.
//
// Advance(d) moves both clocks forward and fires every wait that falls due,
// in due order (waits due at the same instant in the order they began),
// with the clocks standing at each wait's due time when it fires.
//
// Driven mode, for single-threaded tests: given the io_context that the
// test thread runs, Advance also runs its ready handlers after each firing
// (poll), so a coroutine woken inside the window runs at once, and a wait
// it starts that is still inside the window fires in the same Advance.
// Without a driven context, firings are posted to the waiters' executors
// (for example a WorkerPool) and run there; use WaitForPendingWaits to
// know that a coroutine has reached its wait before advancing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "dravin/core/time_provider.hpp"

namespace dravin::testing {

class ManualTimeProvider final : public TimeProvider {
 public:
  // 2026-01-01T00:00:00Z.
  static UtcTime DefaultStart();

  explicit ManualTimeProvider(UtcTime start = DefaultStart(), boost::asio::io_context* driven = nullptr);
  explicit ManualTimeProvider(boost::asio::io_context& driven) : ManualTimeProvider(DefaultStart(), &driven) {}
  ~ManualTimeProvider() override;

  UtcTime UtcNow() const override;
  MonoTime MonotonicNow() const override;
  boost::asio::awaitable<void> DelayUntilAsync(MonoTime due, StopToken token = {}) override;
  // A wait like any other here (the manual clock has no wake-up latency),
  // counted, so that a test sees which schedules ask for precision.
  boost::asio::awaitable<void> DelayUntilPreciseAsync(MonoTime due, std::chrono::nanoseconds lead,
                                                      StopToken token = {}) override;

  void Advance(std::chrono::nanoseconds by);
  // Moves only the wall clock (a clock step); waits are not affected.
  void SetUtcNow(UtcTime now);
  // Runs the driven context's ready handlers (nothing without one).
  void RunReady();

  std::size_t PendingWaits() const;
  // How many precise waits began, and the lead the last one asked for.
  std::size_t PreciseWaits() const;
  std::chrono::nanoseconds LastPreciseLead() const;
  // Blocks until at least `count` waits are pending, up to `realTimeout`
  // of real time (woken by each new wait, never polling); false on
  // timeout.
  bool WaitForPendingWaits(std::size_t count,
                           std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  boost::asio::io_context* driven_;
};

}  // namespace dravin::testing
