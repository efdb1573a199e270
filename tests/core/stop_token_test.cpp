/*
 * Checks how a stop request travels from a source to its tokens, callbacks and linked sources, and
 * how deadlines raise one. The plain cases run directly on the test thread, since callbacks and
 * links act inside RequestStop. The deadline cases use AsyncTestLoop: Run first lets the
 * coroutines reach their waits, then Advance moves the manual clock. The last test uses real
 * threads to let registration and stopping overlap.
 */
#include "dravin/core/stop_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/async_test_loop.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTestLoop;

TEST(StopTokenTest, CallbacksRunOnceBeforeRequestStopReturnsAndNotAfterUnregistering) {
  StopSource source;
  int ran = 0;
  int unregistered = 0;
  // This callback lives to the end of the test, while the next one is unregistered by leaving its
  // scope before the stop. Plain int counters are enough because everything runs on this thread.
  StopCallback kept(source.Token(), [&] { ++ran; });
  {
    StopCallback dropped(source.Token(), [&] { ++unregistered; });
  }
  EXPECT_FALSE(source.StopRequested());
  EXPECT_TRUE(source.RequestStop());
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(source.RequestStop()) << "only the first request stops";
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(unregistered, 0);

  int late = 0;
  StopCallback afterwards(source.Token(), [&] { ++late; });
  EXPECT_EQ(late, 1) << "a callback on a stopped token runs at once";
  EXPECT_THROW(source.Token().ThrowIfStopRequested(), OperationCanceledException);
}

TEST(StopTokenTest, DefaultTokenNeverStops) {
  // A default token has no source behind it. Registering a callback on it is allowed and has no
  // effect.
  StopToken none;
  EXPECT_FALSE(none.StopPossible());
  EXPECT_FALSE(none.StopRequested());
  StopCallback callback(none, [] { FAIL() << "must never run"; });
  EXPECT_NO_THROW(none.ThrowIfStopRequested());
}

TEST(StopTokenTest, LinkedSourceStopsWithAnyParentButNotTheOtherWayRound) {
  // Round 0 stops the first parent and round 1 the second. The other parent must stay unstopped,
  // so a link does not join the parents to each other.
  for (int which = 0; which < 2; ++which) {
    StopSource first;
    StopSource second;
    StopSource child = StopSource::Linked({first.Token(), second.Token()});
    (which == 0 ? first : second).RequestStop();
    EXPECT_TRUE(child.StopRequested()) << "parent " << which;
    EXPECT_FALSE((which == 0 ? second : first).StopRequested());
  }

  StopSource parent;
  StopSource child = StopSource::Linked({parent.Token()});
  child.RequestStop();
  EXPECT_FALSE(parent.StopRequested());
}

TEST(StopTokenTest, LinkingToAStoppedParentStopsAtOnce) {
  StopSource parent;
  parent.RequestStop();
  // The parent stopped before the link existed, so its state has to be seen while linking. The
  // default token beside it is accepted and contributes nothing.
  EXPECT_TRUE(StopSource::Linked({StopToken(), parent.Token()}).StopRequested());
}

TEST(StopTokenTest, ReleasedLinkedSourceNoLongerFollowsItsParent) {
  StopSource parent;
  StopToken orphan;
  {
    StopSource child = StopSource::Linked({parent.Token()});
    // Copies share one stop state, which ends with the last copy. The token held outside the scope
    // does not keep it alive, so StopPossible turns false afterwards.
    StopSource copy = child;
    orphan = child.Token();
  }
  EXPECT_FALSE(orphan.StopPossible());
  parent.RequestStop();
  EXPECT_FALSE(orphan.StopRequested());
}

TEST(StopTokenTest, ChainedLinksCarryTheStopDown) {
  StopSource root;
  StopSource middle = StopSource::Linked({root.Token()});
  StopSource leaf = StopSource::Linked({middle.Token()});
  int ran = 0;
  StopCallback callback(leaf.Token(), [&] { ++ran; });
  // The stop passes through middle to leaf within this call; no loop has to run before the
  // callback is counted.
  root.RequestStop();
  EXPECT_EQ(ran, 1);
}

TEST(StopTokenTest, DeadlineFiresAfterItsDurationOnTheClock) {
  AsyncTestLoop loop;
  StopSource deadline = StopSource::WithDeadline(loop.Executor(), loop.Time, 5s);
  // The deadline's wait has to be registered before the clock moves. After that 4999 ms + 1 ms
  // reaches exactly 5 s, and the deadline fires at its due time, not after it.
  loop.Run();
  loop.Advance(4999ms);
  EXPECT_FALSE(deadline.StopRequested());
  loop.Advance(1ms);
  EXPECT_TRUE(deadline.StopRequested());
}

TEST(StopTokenTest, ReleasedOrRearmedDeadlineLeavesNoWaitBehind) {
  AsyncTestLoop loop;
  {
    StopSource deadline = StopSource::WithDeadline(loop.Executor(), loop.Time, 5s);
    loop.Run();
    EXPECT_EQ(loop.Time.PendingWaits(), 1u);
  }
  // The abandoned wait gets a turn on the loop to end before the pending waits are counted.
  loop.Run();
  EXPECT_EQ(loop.Time.PendingWaits(), 0u);

  StopSource source;
  source.StopAfter(loop.Executor(), loop.Time, 1s);
  // A second StopAfter replaces the first, leaving one wait. The clock then goes to 2 s, past the
  // replaced 1 s deadline, and on to 2 + 8 = 10 s, where the new one fires.
  source.StopAfter(loop.Executor(), loop.Time, 10s);
  loop.Run();
  EXPECT_EQ(loop.Time.PendingWaits(), 1u);
  loop.Advance(2s);
  EXPECT_FALSE(source.StopRequested()) << "the replaced deadline is disarmed";
  loop.Advance(8s);
  EXPECT_TRUE(source.StopRequested());

  StopSource immediate;
  // With a zero duration the source is stopped when StopAfter returns, without running the loop.
  immediate.StopAfter(loop.Executor(), loop.Time, 0s);
  EXPECT_TRUE(immediate.StopRequested());
}

// The caller tells which source ended a wait by asking each token.
TEST(StopTokenTest, WaitOnLinkedTokenTellsDeadlineFromCallerStop) {
  for (bool callerFirst : {false, true}) {
    AsyncTestLoop loop;
    StopSource caller;
    StopSource deadline = StopSource::WithDeadline(loop.Executor(), loop.Time, 3s);
    StopSource linked = StopSource::Linked({caller.Token(), deadline.Token()});
    // The delay is far longer than the 3 s deadline, so only a stop can end it. Both kinds of stop
    // surface as the same exception, which is why the tokens are asked below.
    auto wait = Spawn(loop.Executor(), loop.Time.DelayAsync(1h, linked.Token()));
    loop.Run();
    if (callerFirst) {
      caller.RequestStop();
      loop.Run();
    } else {
      loop.Advance(3s);
    }
    ASSERT_TRUE(wait.IsDone());
    EXPECT_THROW(wait.Get(), OperationCanceledException);
    EXPECT_EQ(caller.StopRequested(), callerFirst);
    EXPECT_EQ(deadline.StopRequested(), !callerFirst);
  }
}

// Many threads registering, unregistering and stopping at once; run under
// the thread sanitizer this checks the callbacks' hand-over.
TEST(StopTokenTest, ConcurrentRegistrationAndStop) {
  for (int round = 0; round < 50; ++round) {
    StopSource parent;
    StopSource child = StopSource::Linked({parent.Token()});
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          // Destroyed at the end of each pass, so it may be unregistered before, during or after
          // the stop made by another thread.
          StopCallback callback(child.Token(), [&] { ran.fetch_add(1); });
        }
        StopCallback kept(child.Token(), [&] { ran.fetch_add(1); });
        parent.RequestStop();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(child.StopRequested());
    // Each thread registers its kept callback before requesting the stop, so at least the first
    // stopper's callback runs. The total depends on timing: 4 threads with 21 callbacks each allow
    // up to 84.
    EXPECT_GE(ran.load(), 1);
  }
}

}  // namespace
}  // namespace dravin
