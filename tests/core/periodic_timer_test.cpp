#include "dravin/core/periodic_timer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/async_test_loop.hpp"
#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTestLoop;

// Ticks lie on the grid from construction, the first one period after it.
// A wake lead changes how each tick is waited for, not where it lies: the
// same grid, every wait a precise one with that lead; without a lead, none.
TEST(PeriodicTimerTest, TicksLieOnTheGridFromConstructionWithOrWithoutAWakeLead) {
  for (const auto lead : {std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(100us)}) {
    AsyncTestLoop loop;
    const auto start = loop.Time.MonotonicNow();
    PeriodicTimer timer(loop.Time, 10s, lead);
    std::vector<std::chrono::seconds> ticks;
    StopSource stop;
    auto consumer = Spawn(loop.Executor(), [&]() -> boost::asio::awaitable<void> {
      for (;;) {
        co_await timer.WaitForNextTickAsync(stop.Token());
        ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(loop.Time.MonotonicNow() - start));
      }
    });
    loop.Run();
    loop.Advance(9s);
    EXPECT_TRUE(ticks.empty()) << "the first tick is one period after the start";
    loop.Advance(26s);
    EXPECT_EQ(ticks, (std::vector<std::chrono::seconds>{10s, 20s, 30s})) << "lead " << lead.count() << " ns";
    EXPECT_EQ(loop.Time.PreciseWaits(), lead > 0ns ? 4u : 0u) << "three ticks and the wait for the fourth";
    EXPECT_EQ(loop.Time.LastPreciseLead(), lead);
    stop.RequestStop();
    loop.Run();
    EXPECT_THROW(consumer.Get(), OperationCanceledException);
  }
}

// A consumer busy for several periods gets one tick at once, then the
// grid again: no burst of the missed ticks.
TEST(PeriodicTimerTest, StalledConsumerGetsOneTickThenTheGridWithoutBurst) {
  AsyncTestLoop loop;
  const auto start = loop.Time.MonotonicNow();
  PeriodicTimer timer(loop.Time, 10s);
  std::vector<std::chrono::seconds> ticks;
  AsyncEvent stallOver;
  auto consumer = Spawn(loop.Executor(), [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      co_await timer.WaitForNextTickAsync();
      ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(loop.Time.MonotonicNow() - start));
      if (i == 0) co_await stallOver.WaitAsync();
    }
  });
  loop.Run();
  loop.Advance(45s);  // ticks 20, 30 and 40 fall due while the consumer is busy
  EXPECT_EQ(ticks, (std::vector<std::chrono::seconds>{10s}));
  stallOver.Set();
  loop.Run();
  EXPECT_EQ(ticks, (std::vector<std::chrono::seconds>{10s, 45s})) << "one late tick, at once";
  loop.Advance(4s);
  EXPECT_EQ(ticks.size(), 2u) << "the next tick keeps to the grid";
  loop.Advance(1s);
  EXPECT_EQ(ticks, (std::vector<std::chrono::seconds>{10s, 45s, 50s}));
  EXPECT_TRUE(consumer.IsDone());
}

TEST(PeriodicTimerTest, StopEndsAWaitEvenWithATickDueAndPeriodMustBePositive) {
  AsyncTestLoop loop;
  PeriodicTimer timer(loop.Time, 1s);
  loop.Advance(5s);
  StopSource stop;
  stop.RequestStop();
  auto wait = Spawn(loop.Executor(), timer.WaitForNextTickAsync(stop.Token()));
  loop.Run();
  EXPECT_THROW(wait.Get(), OperationCanceledException);
  EXPECT_THROW(PeriodicTimer(loop.Time, 0s), ArgumentOutOfRangeException);
}

}  // namespace
}  // namespace dravin
