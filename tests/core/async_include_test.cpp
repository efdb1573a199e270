// The umbrella header compiles on its own and its loop example works.
#include "dravin/core/async.hpp"

#include <gtest/gtest.h>

#include "core/async_test_loop.hpp"
#include "dravin/core/errors.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;

TEST(AsyncCoreTest, CancellableLoopEndsNormallyAtItsOwnStopOnly) {
  testing::AsyncTestLoop loop;
  int ticks = 0;
  auto run = [&](StopToken stop) -> boost::asio::awaitable<void> {
    PeriodicTimer heartbeat(loop.Time, 10s);
    try {
      for (;;) {
        co_await heartbeat.WaitForNextTickAsync(stop);
        ++ticks;
      }
    } catch (const OperationCanceledException&) {
      // Only a cancellation that goes with its own stop ends the loop normally; one from elsewhere
      // is passed on and would show up as the handle's error.
      if (!stop.StopRequested()) throw;
    }
  };
  auto task = StoppableTask<>::Start(loop.Executor(), run);
  loop.Run();
  loop.Advance(35s);
  // Ticks fall at 10, 20 and 30 s; the next, at 40 s, lies beyond the 35 s advanced.
  EXPECT_EQ(ticks, 3);
  task.RequestStop();
  loop.Run();
  ASSERT_TRUE(task.IsDone());
  EXPECT_EQ(task.Handle().Error(), nullptr);
}

}  // namespace
}  // namespace dravin
