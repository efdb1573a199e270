// A session on a worker pool: requests from several tasks while the peer
// sends its own requests, so that the pending map, the id counter, the
// two loops and the sends meet on different threads.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "dravin/rpc/rpc_session.hpp"
#include "support/manual_time_provider.hpp"
#include "support/memory_transport.hpp"

namespace dravin {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::ManualTimeProvider;
using testing::MemoryTransport;

struct Count {
  std::int64_t N = 0;
  static constexpr auto JsonMembers = std::make_tuple(json::Member("n", &Count::N));
};
constexpr JsonTypeInfo<Count> kCount{};

struct Ctx {
  std::int64_t Sum = 0;  // touched by the dispatch loop only
};

const MethodTable& Table() {
  static const MethodTable table({
      MethodSpec::Request("t.double", RpcSide::Server),
      MethodSpec::Request("t.echo", RpcSide::Node),
  });
  return table;
}

awaitable<Result<Count>> Double(Ctx& ctx, Count params, StopToken) {
  ctx.Sum += params.N;
  co_return Result<Count>::Ok(Count{params.N * 2});
}

// Answers the peer got right; `all` is set when every one is in.
struct Answers {
  explicit Answers(int expected) : Expected(expected) {}
  const int Expected;
  std::atomic<int> Right{0};
  std::promise<void> All;
};

// The far end: answers our requests with their params, and counts the
// answers to its own requests.
awaitable<void> PeerLoop(std::shared_ptr<MemoryTransport> peer, std::shared_ptr<Answers> answers) {
  while (std::optional<RpcFrame> frame = co_await peer->ReceiveAsync(StopToken::None())) {
    RpcMessage message = RpcMessage::Parse(frame->AsText());
    if (message.IsRequest()) {
      co_await peer->SendAsync(RpcFrame::Text(RpcMessage::Success(message.Id, *message.Params).ToJson()),
                               StopToken::None());
    } else if (message.Result && message.Result->as_object().at("n").as_int64() == 2 * (*message.Id - 1000)) {
      if (++answers->Right == answers->Expected) answers->All.set_value();
    }
  }
}

awaitable<void> PeerRequests(std::shared_ptr<MemoryTransport> peer, int count) {
  for (int i = 1; i <= count; ++i) {
    RpcMessage request = RpcMessage::Request(1000 + i, "t.double", Count{i}, kCount);
    co_await peer->SendAsync(RpcFrame::Text(request.ToJson()), StopToken::None());
  }
}

awaitable<int> Caller(RpcSession<Ctx>& session, int base, int count) {
  int right = 0;
  for (int i = 0; i < count; ++i) {
    const Count sent{base + i};
    Result<Count> echoed = co_await session.RequestAsync("t.echo", sent, kCount, kCount);
    if (!echoed.Error && echoed.Value.N == base + i) ++right;
  }
  co_return right;
}

TEST(RpcSessionThreadsTest, ConcurrentRequestsAndDispatchOnAWorkerPool) {
  ManualTimeProvider time;  // never advanced: nothing times out
  Ctx ctx;
  auto [local, peer] = MemoryTransport::CreatePair();
  auto router = std::make_shared<RpcSession<Ctx>::Router>(RpcSide::Node, Table());
  router->On("t.double", kCount, kCount, Double);
  constexpr int kCallers = 4;
  constexpr int kPerCaller = 50;
  constexpr int kPeerRequests = 100;
  auto answers = std::make_shared<Answers>(kPeerRequests);
  std::future<void> allAnswered = answers->All.get_future();
  {
    WorkerPool pool(4);
    RpcSession<Ctx> session(local, router, ctx, time);
    TaskHandle<void> run = Spawn(pool.Executor(), session.RunAsync());
    TaskHandle<void> peerLoop = Spawn(pool.Executor(), PeerLoop(peer, answers));
    TaskHandle<void> peerRequests = Spawn(pool.Executor(), PeerRequests(peer, kPeerRequests));
    std::vector<TaskHandle<int>> callers;
    for (int c = 0; c < kCallers; ++c) callers.push_back(Spawn(pool.Executor(), Caller(session, c * 1000, kPerCaller)));

    for (auto& caller : callers) {
      ASSERT_TRUE(caller.WaitFor(60s));
      EXPECT_EQ(caller.Get(), kPerCaller);
    }
    ASSERT_TRUE(peerRequests.WaitFor(60s));
    // Every answer to the peer is in before the peer hangs up.
    ASSERT_EQ(allAnswered.wait_for(60s), std::future_status::ready);
    RunBlocking(pool.Executor(), peer->CloseAsync("done", {}));
    ASSERT_TRUE(run.WaitFor(60s));
    EXPECT_NO_THROW(run.Get());
    ASSERT_TRUE(peerLoop.WaitFor(60s));
    pool.Join();
  }
  EXPECT_EQ(answers->Right.load(), kPeerRequests);
  EXPECT_EQ(ctx.Sum, kPeerRequests * (kPeerRequests + 1) / 2);
  EXPECT_EQ(time.PendingWaits(), 0u);
}

}  // namespace
}  // namespace dravin
