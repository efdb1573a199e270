/*
 * Tests the gate, which admits one holder at a time, and the counting semaphore. Most tests drive
 * coroutines on a single-threaded loop, where nothing moves until Run is called, so a Run after
 * each Spawn fixes the order in which waiters arrive. The last test drops that control and lets
 * pool threads compete for the gate.
 */
#include "dravin/core/async_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/async_test_loop.hpp"
#include "dravin/core/async_event.hpp"
#include "dravin/core/async_semaphore.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTestLoop;

// Enters the gate, notes the name, holds the gate until `release` is set.
boost::asio::awaitable<void> HoldGate(AsyncGate& gate, std::vector<std::string>& order, std::string name,
                                      AsyncEvent& release, StopToken token = {}) {
  // The lease lives until the coroutine ends, so setting the release event is what frees the gate
  // for the next. A cancelled wait throws here, before the name is noted.
  auto lease = co_await gate.EnterAsync(token);
  order.push_back(name);
  co_await release.WaitAsync();
}

TEST(AsyncGateTest, OneHolderAtATimeInArrivalOrderSkippingCancelledWaiters) {
  AsyncTestLoop loop;
  AsyncGate gate;
  std::vector<std::string> order;
  AsyncEvent releaseA, releaseB, releaseC, releaseD;
  StopSource stopB;
  auto a = Spawn(loop.Executor(), HoldGate(gate, order, "a", releaseA));
  loop.Run();
  auto b = Spawn(loop.Executor(), HoldGate(gate, order, "b", releaseB, stopB.Token()));
  loop.Run();
  auto c = Spawn(loop.Executor(), HoldGate(gate, order, "c", releaseC));
  loop.Run();
  auto d = Spawn(loop.Executor(), HoldGate(gate, order, "d", releaseD));
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(gate.IsHeld());

  stopB.RequestStop();
  loop.Run();
  // b ended inside its wait and gave up its place in line, so the gate passes from a to c below.
  EXPECT_THROW(b.Get(), OperationCanceledException);
  EXPECT_EQ(order, (std::vector<std::string>{"a"})) << "a cancelled waiter never holds the gate";

  releaseA.Set();
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  // Here c holds the gate and d is still waiting for it.
  EXPECT_FALSE(gate.TryEnter()) << "a newcomer does not pass a waiter";
  releaseC.Set();
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d"}));
  releaseD.Set();
  loop.Run();
  EXPECT_FALSE(gate.IsHeld());
  EXPECT_TRUE(a.IsDone() && c.IsDone() && d.IsDone());
}

TEST(AsyncGateTest, LeaseLeavesTheGateOnEveryPathAndMayOutliveIt) {
  AsyncTestLoop loop;
  AsyncGate gate;
  auto failing = Spawn(loop.Executor(), [&]() -> boost::asio::awaitable<void> {
    auto lease = co_await gate.EnterAsync();
    throw IoException("write failed");
  });
  loop.Run();
  EXPECT_THROW(failing.Get(), IoException);
  // The throw unwound the coroutine and destroyed the lease, which has to leave the gate by
  // itself.
  EXPECT_FALSE(gate.IsHeld());

  std::optional<AsyncGate::Lease> kept;
  {
    AsyncGate shortLived;
    kept = shortLived.TryEnter();
    ASSERT_TRUE(kept && kept->Holds());
  }
  // The gate ended with the inner scope; leaving afterwards must not fail and must clear the
  // lease.
  kept->Leave();
  EXPECT_FALSE(kept->Holds());
}

TEST(AsyncSemaphoreTest, CountsPermitsAndHandsReleasesToWaitersInOrder) {
  AsyncTestLoop loop;
  AsyncSemaphore wake(0);
  std::vector<int> woken;
  std::vector<TaskHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(Spawn(loop.Executor(), [&, i]() -> boost::asio::awaitable<void> {
      co_await wake.WaitAsync();
      woken.push_back(i);
    }));
    loop.Run();
  }
  EXPECT_EQ(wake.WaiterCount(), 3u);
  wake.Release(2);
  loop.Run();
  EXPECT_EQ(woken, (std::vector<int>{0, 1}));
  // One waiter is left, so one of the three permits goes to it and two stay in the count.
  wake.Release(3);
  loop.Run();
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(wake.CurrentCount(), 2);
  EXPECT_TRUE(wake.TryWait());
  EXPECT_EQ(wake.CurrentCount(), 1);
}

TEST(AsyncSemaphoreTest, MaximumAndArgumentsAreChecked) {
  AsyncSemaphore bounded(1, 2);
  // Takes the count from 1 to the maximum of 2, so the next release has to be refused.
  bounded.Release();
  EXPECT_THROW(bounded.Release(), InvalidOperationException);
  EXPECT_EQ(bounded.CurrentCount(), 2) << "a refused release changes nothing";
  EXPECT_THROW(bounded.Release(0), ArgumentOutOfRangeException);
  EXPECT_THROW(AsyncSemaphore(3, 2), ArgumentOutOfRangeException);
  EXPECT_THROW(AsyncSemaphore(-1), ArgumentOutOfRangeException);
}

TEST(AsyncSemaphoreTest, DestroyedSemaphoreEndsItsWaitersAsDisposed) {
  AsyncTestLoop loop;
  auto semaphore = std::make_unique<AsyncSemaphore>(0);
  auto waiter = Spawn(loop.Executor(), semaphore->WaitAsync());
  loop.Run();
  // The wait is still parked when the semaphore goes; the next Run resumes it with the exception.
  semaphore.reset();
  loop.Run();
  EXPECT_THROW(waiter.Get(), ObjectDisposedException);
}

// Contention from a real pool: every permit is used exactly once and the
// gate never has two holders; run under the thread sanitizer.
TEST(AsyncGateTest, ContendedFromManyThreadsKeepsOneHolder) {
  WorkerPool pool(4);
  AsyncGate gate;
  // Plain ints, changed only by the gate's holder: a second holder would be a data race as well as
  // a wrong maximum.
  int inside = 0;
  int maxInside = 0;
  int total = 0;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(Spawn(pool.Executor(), [&]() -> boost::asio::awaitable<void> {
      for (int round = 0; round < 10; ++round) {
        auto lease = co_await gate.EnterAsync();
        ++inside;
        maxInside = std::max(maxInside, inside);
        ++total;
        // Posting suspends the coroutine with the lease still held, so other tasks get to try the
        // gate while inside is 1.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        --inside;
      }
    }));
  }
  for (auto& task : tasks) {
    ASSERT_TRUE(task.WaitFor(30s));
    task.Get();
  }
  EXPECT_EQ(maxInside, 1);
  // 64 tasks of 10 rounds each.
  EXPECT_EQ(total, 640);
}

}  // namespace
}  // namespace dravin
