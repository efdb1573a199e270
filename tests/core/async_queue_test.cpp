/*
 * Tests a bounded queue with waiting writers and readers, an optional weight budget beside the
 * item count, and completion. Most tests run on the single-threaded loop, so a waiting push or pop
 * moves on only in the next Run, and the checks around it see the state before and after. The last
 * test moves items between pool threads, where the small capacity lets the writer run only a
 * little ahead.
 */
#include "dravin/core/async_queue.hpp"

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

TEST(AsyncQueueTest, FullQueueHoldsWritersBackUntilAReaderMakesRoom) {
  AsyncTestLoop loop;
  AsyncQueue<std::string> queue(2);
  EXPECT_TRUE(queue.TryPush("a"));
  EXPECT_TRUE(queue.TryPush("b"));
  EXPECT_FALSE(queue.TryPush("refused"));
  auto third = Spawn(loop.Executor(), queue.PushAsync("c"));
  // The queue already holds its two items, so both pushes wait, c ahead of d.
  auto fourth = Spawn(loop.Executor(), queue.PushAsync("d"));
  loop.Run();
  EXPECT_FALSE(third.IsDone());
  EXPECT_EQ(queue.TryPop(), "a");
  loop.Run();
  EXPECT_TRUE(third.IsDone()) << "the oldest writer moves into the freed place";
  EXPECT_FALSE(fourth.IsDone());
  std::vector<std::string> read;
  auto reader = Spawn(loop.Executor(), [&]() -> boost::asio::awaitable<void> {
    while (auto item = co_await queue.PopAsync()) read.push_back(*item);
  });
  loop.Run();
  // Each pop makes room, so d gets in while the reader drains; the reader then waits on an empty
  // queue.
  EXPECT_EQ(read, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(fourth.IsDone());
  queue.Complete();
  loop.Run();
  EXPECT_TRUE(reader.IsDone()) << "completion ends the reader once drained";
}

TEST(AsyncQueueTest, CompletionRefusesWritersButLetsReadersDrain) {
  AsyncTestLoop loop;
  AsyncQueue<int> queue(1);
  ASSERT_TRUE(queue.TryPush(1));
  auto waitingWriter = Spawn(loop.Executor(), queue.PushAsync(2));
  loop.Run();
  queue.Complete();
  loop.Run();
  // Completion refuses the waiting 2 rather than storing it, so readers get the 1 accepted earlier
  // and then nullopt, which marks the end.
  EXPECT_THROW(waitingWriter.Get(), InvalidOperationException);
  EXPECT_THROW(queue.TryPush(3), InvalidOperationException);
  auto late = Spawn(loop.Executor(), queue.PushAsync(4));
  loop.Run();
  EXPECT_THROW(late.Get(), InvalidOperationException);

  auto first = Spawn(loop.Executor(), queue.PopAsync());
  auto second = Spawn(loop.Executor(), queue.PopAsync());
  loop.Run();
  EXPECT_EQ(first.Get(), 1);
  EXPECT_EQ(second.Get(), std::nullopt);
}

TEST(AsyncQueueTest, CancelledWaitsLeaveTheQueueUnchanged) {
  AsyncTestLoop loop;
  AsyncQueue<int> queue(1);
  StopSource stopReader;
  auto reader = Spawn(loop.Executor(), queue.PopAsync(stopReader.Token()));
  loop.Run();
  stopReader.RequestStop();
  loop.Run();
  EXPECT_THROW(reader.Get(), OperationCanceledException);
  EXPECT_TRUE(queue.TryPush(1)) << "the item does not go to the cancelled reader";
  EXPECT_EQ(queue.Count(), 1u);

  StopSource stopWriter;
  auto writer = Spawn(loop.Executor(), queue.PushAsync(2, stopWriter.Token()));
  loop.Run();
  stopWriter.RequestStop();
  loop.Run();
  EXPECT_THROW(writer.Get(), OperationCanceledException);
  // The pop makes room, yet nothing moves in, because the writer of 2 has withdrawn.
  EXPECT_EQ(queue.TryPop(), 1);
  EXPECT_EQ(queue.TryPop(), std::nullopt) << "the cancelled item was never queued";
  EXPECT_THROW(AsyncQueue<int>(0), ArgumentOutOfRangeException);
}

TEST(AsyncQueueTest, WeightBudgetHoldsWritersBackLikeTheCount) {
  AsyncTestLoop loop;
  AsyncQueue<std::string> queue(10, 100);
  EXPECT_TRUE(queue.TryPush("a", 60));
  EXPECT_TRUE(queue.TryPush("b", 40));
  // Two of ten places are taken, but 60 + 40 already uses up the budget of 100.
  EXPECT_FALSE(queue.TryPush("one more byte", 1));
  EXPECT_TRUE(queue.TryPush("weightless", 0)) << "places are left and no weight is added";
  EXPECT_EQ(queue.Weight(), 100u);

  // Heavier than the whole budget: waits for an empty queue, then goes in alone.
  auto heavy = Spawn(loop.Executor(), queue.PushAsync("heavy", 250, {}));
  auto light = Spawn(loop.Executor(), queue.PushAsync("light", 5, {}));
  loop.Run();
  EXPECT_EQ(queue.TryPop(), "a");
  loop.Run();
  // With a gone, 40 of 100 is in use: heavy still needs an empty queue, although light would fit
  // at 45.
  EXPECT_FALSE(heavy.IsDone());
  EXPECT_FALSE(light.IsDone()) << "a light writer does not overtake the heavy one";
  EXPECT_EQ(queue.TryPop(), "b");
  EXPECT_EQ(queue.TryPop(), "weightless");
  loop.Run();
  EXPECT_TRUE(heavy.IsDone());
  // 250 is over the budget, so light has to wait until heavy is popped.
  EXPECT_FALSE(light.IsDone());
  EXPECT_EQ(queue.Weight(), 250u);

  // One pop can make room for several writers.
  auto more = Spawn(loop.Executor(), queue.PushAsync("more", 5, {}));
  loop.Run();
  EXPECT_EQ(queue.TryPop(), "heavy");
  // Popping heavy brought the weight to 0, so both waiting writers fit at 5 + 5 = 10.
  loop.Run();
  EXPECT_TRUE(light.IsDone());
  EXPECT_TRUE(more.IsDone());
  EXPECT_EQ(queue.Count(), 2u);
  EXPECT_EQ(queue.Weight(), 10u);
}

// One writer and one reader on different threads of a pool: every item
// arrives once and in order.
TEST(AsyncQueueTest, ItemsCrossThreadsInOrderUnderBackPressure) {
  WorkerPool pool(4);
  AsyncQueue<int> queue(4);
  constexpr int Count = 2000;
  auto writer = Spawn(pool.Executor(), [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < Count; ++i) co_await queue.PushAsync(i);
    // Without completion the reader would wait for ever after the last item; with it, PopAsync
    // returns nullopt and the loop ends.
    queue.Complete();
  });
  auto reader = Spawn(pool.Executor(), [&]() -> boost::asio::awaitable<int> {
    int expected = 0;
    while (auto item = co_await queue.PopAsync()) {
      EXPECT_EQ(*item, expected);
      ++expected;
    }
    co_return expected;
  });
  // The time limit turns a lost wake-up into a failed test instead of a hang.
  ASSERT_TRUE(reader.WaitFor(30s));
  EXPECT_EQ(reader.Get(), Count);
  writer.Get();
}

}  // namespace
}  // namespace dravin
