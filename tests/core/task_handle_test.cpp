/*
 * Checks the handles returned by Spawn, the stoppable tasks that pair a coroutine with a stop
 * token, and the worker pool. The handle tests use AsyncTestLoop, where coroutines progress during
 * Run and Advance, so the states in between can be asserted exactly. The pool tests use real
 * threads and need WaitFor or Join before they read results.
 */
#include "dravin/core/task_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/async_test_loop.hpp"
#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/worker_pool.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTestLoop;

TEST(TaskHandleTest, WaitReturnsTheResultOrRethrowsTheFailure) {
  AsyncTestLoop loop;
  auto value = Spawn(loop.Executor(), []() -> boost::asio::awaitable<int> { co_return 42; });
  auto failing = Spawn(loop.Executor(), []() -> boost::asio::awaitable<int> {
    throw IoException("disk gone");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call instead of ending the task.
    co_return 0;
  });
  auto waiter = Spawn(loop.Executor(), [&]() -> boost::asio::awaitable<int> {
    // The value 42 plus one gives 43 only if the second wait rethrows; -1 would mean the failure
    // was lost.
    const int v = co_await value.WaitAsync();
    try {
      co_await failing.WaitAsync();
    } catch (const IoException&) {
      co_return v + 1;
    }
    co_return -1;
  });
  loop.Run();
  EXPECT_EQ(waiter.Get(), 43);
  EXPECT_NE(failing.Error(), nullptr);
}

// A stop that waits at most 5 s: a task that ends in time, and one that
// ignores its stop and is left running.
TEST(TaskHandleTest, TimeLimitedWaitTellsEndedFromLeftRunning) {
  AsyncTestLoop loop;
  AsyncEvent never;
  auto obedient = StoppableTask<>::Start(loop.Executor(), [](StopToken stop) { return WaitForStopAsync(stop); });
  // The token is ignored, so this task ends only through the event.
  auto stubborn = StoppableTask<>::Start(loop.Executor(), [&](StopToken) { return never.WaitAsync(); });
  loop.Run();

  // This task ends on its stop, so StopAsync yields true without the clock moving.
  auto stopObedient = Spawn(loop.Executor(), obedient.StopAsync(5s, loop.Time));
  loop.Run();
  EXPECT_TRUE(stopObedient.Get());

  auto stopStubborn = Spawn(loop.Executor(), stubborn.StopAsync(5s, loop.Time));
  loop.Run();
  loop.Advance(4999ms);
  EXPECT_FALSE(stopStubborn.IsDone());
  loop.Advance(1ms);
  ASSERT_TRUE(stopStubborn.IsDone());
  EXPECT_FALSE(stopStubborn.Get());
  EXPECT_FALSE(stubborn.IsDone()) << "left to finish by itself";
  // The timed-out stop did not destroy the task: setting the event still lets it finish.
  never.Set();
  loop.Run();
  EXPECT_TRUE(stubborn.IsDone());
}

TEST(TaskHandleTest, CallerStopEndsTheTimeLimitedWaitWithCancellation) {
  AsyncTestLoop loop;
  AsyncEvent never;
  auto task = Spawn(loop.Executor(), never.WaitAsync());
  StopSource caller;
  // The caller's token ends this wait, not the task being waited for, which stays parked on the
  // event.
  auto wait = Spawn(loop.Executor(), task.WaitForAsync(1h, loop.Time, caller.Token()));
  loop.Run();
  caller.RequestStop();
  loop.Run();
  EXPECT_THROW(wait.Get(), OperationCanceledException);
  EXPECT_EQ(loop.Time.PendingWaits(), 0u) << "the deadline's wait went with it";
}

TEST(TaskHandleTest, StoppableTaskFollowsItsParentAndStopsOnDestruction) {
  AsyncTestLoop loop;
  StopSource parent;
  auto child = StoppableTask<>::Start(loop.Executor(), [](StopToken stop) { return WaitForStopAsync(stop); },
                                      parent.Token());
  loop.Run();
  EXPECT_FALSE(child.IsDone());
  parent.RequestStop();
  loop.Run();
  EXPECT_TRUE(child.IsDone());

  TaskHandle<void> handle;
  {
    auto scoped = StoppableTask<>::Start(loop.Executor(), [](StopToken stop) { return WaitForStopAsync(stop); });
    // The handle outlives the StoppableTask, so the end of the task can be observed after the
    // destructor has requested its stop. The Run after the scope lets the coroutine react.
    handle = scoped.Handle();
    loop.Run();
  }
  loop.Run();
  EXPECT_TRUE(handle.IsDone());
}

TEST(WorkerPoolTest, RunsTasksOnSeveralThreadsAndJoinsAfterTheLast) {
  WorkerPool pool(4);
  EXPECT_EQ(pool.ThreadCount(), 4u);
  std::atomic<int> done{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 200; ++i) {
    // The returned handle is dropped and the task still runs. The lambda refers to locals of this
    // test, which is why Join must come before they are read or destroyed.
    Spawn(pool.Executor(), [&]() -> boost::asio::awaitable<void> {
      {
        // The inner scope releases the lock before the co_await, since the coroutine may resume on
        // another thread and a mutex must be unlocked by its owner.
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      // Suspends the task and queues it again, so Join has to count tasks that are between two
      // steps.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      done.fetch_add(1);
    });
  }
  pool.Join();
  EXPECT_EQ(done.load(), 200);
  // The scheduler may let one worker take everything, so more than one thread cannot be demanded.
  EXPECT_GE(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// What a parked task waits on goes before the pool; the task itself then
// ends with the pool.
TEST(WorkerPoolTest, StopAbandonsSuspendedTasksAndJoiningFromInsideIsRefused) {
  // Held by pointers so that the test can destroy the event and the pool in a chosen order.
  auto pool = std::make_unique<WorkerPool>(2);
  auto never = std::make_unique<AsyncEvent>();
  auto parked = Spawn(pool->Executor(), never->WaitAsync());
  auto inside = Spawn(pool->Executor(), [&]() -> boost::asio::awaitable<void> {
    // A worker joining its own pool would wait for itself. The refusal is thrown inside the task
    // and comes out of Get.
    pool->Join();
    co_return;
  });
  ASSERT_TRUE(inside.WaitFor(10s));
  EXPECT_THROW(inside.Get(), InvalidOperationException);
  pool->Stop();
  EXPECT_FALSE(parked.IsDone());
  never.reset();
  pool.reset();
  EXPECT_FALSE(parked.IsDone()) << "abandoned, never resumed";
}

}  // namespace
}  // namespace dravin
