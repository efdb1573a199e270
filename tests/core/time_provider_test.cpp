#include "dravin/core/time_provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/async_test_loop.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTestLoop;

// Each delay notes its name and the clock's offset from the start when it
// ends.
struct Recorder {
  AsyncTestLoop& Loop;
  // Reads Loop, so it must be declared after it. Recorder{loop} sets the first member and leaves
  // this one to its initialiser.
  TimeProvider::MonoTime Start = Loop.Time.MonotonicNow();
  std::vector<std::string> Order;

  // The name and token are taken by value because the coroutine outlives the call that created it;
  // a reference to a temporary name would dangle after the first suspension.
  boost::asio::awaitable<void> Delay(std::string name, std::chrono::nanoseconds delay, StopToken token = {}) {
    co_await Loop.Time.DelayAsync(delay, token);
    // Dividing the offset by 1ms gives whole milliseconds, so "a" ending after 10 ms is noted as
    // "a@10".
    Order.push_back(name + "@" + std::to_string((Loop.Time.MonotonicNow() - Start) / 1ms));
  }
};

TEST(ManualTimeTest, AdvanceFiresDueDelaysInTimeOrderWithTheClockAtEachDueTime) {
  AsyncTestLoop loop;
  Recorder recorder{loop};
  // Started out of time order on purpose, with two equal delays that must keep their starting
  // order. Advancing 9 + 21 = 30 ms releases all but the 31 ms one.
  for (auto [name, delay] : {std::pair{"c", 30ms}, {"a", 10ms}, {"b", 20ms}, {"a2", 10ms}, {"late", 31ms}}) {
    Spawn(loop.Executor(), recorder.Delay(name, delay));
  }
  loop.Run();
  loop.Advance(9ms);
  EXPECT_TRUE(recorder.Order.empty());
  loop.Advance(21ms);
  EXPECT_EQ(recorder.Order, (std::vector<std::string>{"a@10", "a2@10", "b@20", "c@30"}));
  EXPECT_EQ(loop.Time.PendingWaits(), 1u);
  EXPECT_EQ(loop.Time.MonotonicNow() - recorder.Start, 30ms);
}

TEST(ManualTimeTest, WaitStartedByAWokenCoroutineFiresInsideTheSameAdvance) {
  AsyncTestLoop loop;
  Recorder recorder{loop};
  auto chain = [&]() -> boost::asio::awaitable<void> {
    // When this delay ends the clock reads 10 ms, not the 1 s target of the Advance, so the next
    // one is due at 10 + 5 = 15 ms and still comes before "other" at 20 ms.
    co_await recorder.Delay("first", 10ms);
    co_await recorder.Delay("second", 5ms);
  };
  Spawn(loop.Executor(), chain);
  Spawn(loop.Executor(), recorder.Delay("other", 20ms));
  loop.Run();
  loop.Advance(1s);
  EXPECT_EQ(recorder.Order, (std::vector<std::string>{"first@10", "second@15", "other@20"}));
}

TEST(ManualTimeTest, UtcClockMovesWithTheMonotonicOne) {
  AsyncTestLoop loop;
  const auto utc = loop.Time.UtcNow();
  EXPECT_EQ(utc, testing::ManualTimeProvider::DefaultStart());
  loop.Advance(90min);
  EXPECT_EQ(loop.Time.UtcNow() - utc, 90min);
}

TEST(ManualTimeTest, StoppingAPendingDelayEndsItWithCancellationAndRemovesTheWait) {
  AsyncTestLoop loop;
  StopSource stop;
  auto delay = Spawn(loop.Executor(), loop.Time.DelayAsync(1h, stop.Token()));
  loop.Run();
  ASSERT_EQ(loop.Time.PendingWaits(), 1u);
  stop.RequestStop();
  // The stop alone is not enough: the loop must run for the coroutine to resume and finish.
  loop.Run();
  ASSERT_TRUE(delay.IsDone());
  EXPECT_THROW(delay.Get(), OperationCanceledException);
  EXPECT_EQ(loop.Time.PendingWaits(), 0u);

  auto already = Spawn(loop.Executor(), loop.Time.DelayAsync(1h, stop.Token()));
  loop.Run();
  EXPECT_THROW(already.Get(), OperationCanceledException) << "a stopped token does not start a wait";
}

TEST(ManualTimeTest, ZeroOrPastDelaysCompleteWithoutWaiting) {
  AsyncTestLoop loop;
  auto zero = Spawn(loop.Executor(), loop.Time.DelayAsync(0ms));
  // One second before the current reading is already due, so Run completes it without an Advance.
  auto past = Spawn(loop.Executor(), loop.Time.DelayUntilAsync(loop.Time.MonotonicNow() - 1s));
  loop.Run();
  EXPECT_TRUE(zero.IsDone());
  EXPECT_TRUE(past.IsDone());
}

// With a multi-threaded pool the clock is advanced once the coroutine is
// known to wait.
TEST(ManualTimeTest, PoolCoroutineWaitsOnTheManualClock) {
  // Declared before the pool, so the clock outlives the threads that wait on it.
  testing::ManualTimeProvider time;
  WorkerPool pool(3);
  auto delay = Spawn(pool.Executor(), time.DelayAsync(5s));
  // If the clock moved before the pool thread began its delay, the 5 s would count from the later
  // time and this Advance would not release it.
  ASSERT_TRUE(time.WaitForPendingWaits(1));
  time.Advance(5s);
  EXPECT_TRUE(delay.WaitFor(10s));
  delay.Get();
}

TEST(SystemTimeTest, ShortDelayElapsesAndLongOneIsAbortedByItsToken) {
  WorkerPool pool(2);
  TimeProvider& time = TimeProvider::System();
  const auto before = time.MonotonicNow();
  RunBlocking(pool.Executor(), time.DelayAsync(2ms));
  // Real scheduling can only add to the delay, so there is no upper bound here.
  EXPECT_GE(time.MonotonicNow() - before, 2ms);

  StopSource stop;
  auto longWait = Spawn(pool.Executor(), time.DelayAsync(1h, stop.Token()));
  EXPECT_FALSE(longWait.IsDone());
  stop.RequestStop();
  ASSERT_TRUE(longWait.WaitFor(10s));
  EXPECT_THROW(longWait.Get(), OperationCanceledException);
}

// The precise wait sleeps until its lead before the due time and spins the
// rest: whatever the lead (none, shorter than the wait, longer than it), it
// never ends before its due time, and a stop ends it while it spins.
TEST(SystemTimeTest, APreciseWaitNeverEndsBeforeItsDueTimeAndStopsWhileItSpins) {
  WorkerPool pool(2);
  TimeProvider& time = TimeProvider::System();
  for (const auto lead : {std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(1ms),
                          std::chrono::nanoseconds(1h)}) {
    const auto due = time.MonotonicNow() + 3ms;
    RunBlocking(pool.Executor(), time.DelayUntilPreciseAsync(due, lead));
    EXPECT_GE(time.MonotonicNow(), due) << "lead " << lead.count() << " ns";
  }

  StopSource stop;
  // Its lead is longer than the wait: it spins from the start, for an hour.
  auto spinning = Spawn(pool.Executor(), time.DelayUntilPreciseAsync(time.MonotonicNow() + 1h, 2h, stop.Token()));
  EXPECT_FALSE(spinning.IsDone());
  stop.RequestStop();
  ASSERT_TRUE(spinning.WaitFor(10s));
  EXPECT_THROW(spinning.Get(), OperationCanceledException);
}

TEST(SystemTimeTest, HugeDelaysSaturateInsteadOfOverflowing) {
  const auto now = TimeProvider::System().MonotonicNow();
  // A plain sum of a positive reading and the largest duration would exceed the signed range;
  // saturating keeps the result on the correct side of now.
  EXPECT_GT(TimeProvider::SaturatingAdd(now, std::chrono::nanoseconds::max()), now);
  EXPECT_LT(TimeProvider::SaturatingAdd(now, std::chrono::nanoseconds::min()), now);
}

}  // namespace
}  // namespace dravin
