// The block base, the running-block handle and the data session, under a
// manual clock on one thread: every interleaving is the same on every run.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <thread>

#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "support/capture_sink.hpp"
#include "support/manual_time_provider.hpp"
#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/model/block_fault_exception.hpp"
#include "varnel/measurement/model/running_block.hpp"

namespace varnel {
namespace {

using dravin::testing::ManualTimeProvider;
using testing::CaptureSink;

struct Loop {
  boost::asio::io_context Context;
  ManualTimeProvider Time{Context};
  void Run() { Time.RunReady(); }
};

enum class RunMode { EndsOnStop, ThrowsCancellation, IgnoresStop, Faults, FailsWithIo };

class ScriptedBlock final : public BlockBase {
 public:
  ScriptedBlock(std::shared_ptr<const BlockEnv> env, BlockSpec spec, RunMode mode)
      : BlockBase(std::move(env), std::move(spec)), mode_(mode) {}

  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override {
    started = true;
    switch (mode_) {
      case RunMode::EndsOnStop:
        co_await WaitUntilCancelledAsync(token);
        break;
      case RunMode::ThrowsCancellation:
        co_await release.WaitAsync(token);
        break;
      case RunMode::IgnoresStop:
        co_await release.WaitAsync();
        break;
      case RunMode::Faults:
        throw BlockFaultException(block_faults::NoDataSession);
      case RunMode::FailsWithIo:
        throw dravin::IoException("the disk went away");
    }
    ended = true;
  }

  using BlockBase::Emit;

  dravin::AsyncEvent release;
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};

 private:
  RunMode mode_;
};

struct Fixture {
  Loop loop;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::atomic<std::int64_t> nowUs{7'000'000'000};

  std::shared_ptr<const BlockEnv> Env() {
    auto env = std::make_shared<BlockEnv>();
    env->Clock = MonoClock(loop.Time, [this] { return nowUs.load(); });
    env->Sink = sink;
    return env;
  }
  std::shared_ptr<ScriptedBlock> Block(RunMode mode = RunMode::EndsOnStop) {
    auto spec = BlockSpec::TryCreate("udp_echo", nullptr, 3, 7443, FragmentScope::ForTask(TaskId("task")));
    return std::make_shared<ScriptedBlock>(Env(), *spec, mode);
  }
  std::int64_t UtcMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(loop.Time.UtcNow().time_since_epoch()).count();
  }
};

RawStream TimeStream(std::vector<std::int64_t> t1) {
  RawStream stream;
  stream.Name = "msg";
  stream.Count = static_cast<std::int32_t>(t1.size());
  RawColumn column;
  column.Name = "t1";
  column.Values = std::move(t1);
  stream.Columns.push_back(std::move(column));
  return stream;
}

TEST(BlockBaseTest, EmitShipsTheSpanOfTheTimeColumn) {
  Fixture f;
  auto block = f.Block();
  const std::int64_t now = f.nowUs;
  block->Emit(TimeStream({now - 3'000'000, now - 2'500'000, now - 1'999'001}), "t1");
  const auto fragments = f.sink->Fragments();
  ASSERT_EQ(fragments.size(), 1u);
  const auto& fragment = fragments[0];
  EXPECT_EQ(fragment.Kind, "udp_echo");
  EXPECT_EQ(fragment.Scope, FragmentScope::ForTask(TaskId("task")));
  EXPECT_EQ(fragment.Port, 7443);
  EXPECT_EQ(fragment.StartUnixMs, f.UtcMs() - 3000);
  // 1,000,999 µs between first and last row: truncated to 1000 ms.
  EXPECT_EQ(fragment.DurationMs, 1000);
  EXPECT_EQ(fragment.Params, block->Spec().Params().Map());
  ASSERT_EQ(fragment.Streams.size(), 1u);
  EXPECT_EQ(fragment.Streams[0].Count, 3);
}

TEST(BlockBaseTest, EmitWithoutRowsOrWithoutTheColumnStartsNow) {
  Fixture f;
  auto block = f.Block();
  block->Emit(TimeStream({}), "t1");
  block->Emit(TimeStream({1, 2'000'000}), "t4");
  const auto fragments = f.sink->Fragments();
  ASSERT_EQ(fragments.size(), 2u);
  for (const auto& fragment : fragments) {
    EXPECT_EQ(fragment.StartUnixMs, f.UtcMs());
    EXPECT_EQ(fragment.DurationMs, 0);
  }
}

TEST(BlockBaseTest, EmitPutsExtraStreamsAfterTheRowsAndTakesGivenParameters) {
  Fixture f;
  auto block = f.Block();
  RawStream step;
  step.Name = "step";
  RawStream other;
  other.Name = "other";
  const auto params = boost::json::parse(R"({"_seq_from": 0})").as_object();
  block->Emit(TimeStream({5}), "t1", {step, other}, &params);
  const auto fragment = f.sink->Fragments().at(0);
  ASSERT_EQ(fragment.Streams.size(), 3u);
  EXPECT_EQ(fragment.Streams[0].Name, "msg");
  EXPECT_EQ(fragment.Streams[1].Name, "step");
  EXPECT_EQ(fragment.Streams[2].Name, "other");
  EXPECT_EQ(fragment.Params, params);
}

TEST(BlockBaseTest, DefaultFlushShipsNothingAndPeerEndPointUsesThePeerAddress) {
  Fixture f;
  auto env = std::make_shared<BlockEnv>();
  env->PeerAddress = boost::asio::ip::make_address("::1");
  env->Sink = f.sink;
  auto block = std::make_shared<ScriptedBlock>(
      env, *BlockSpec::TryCreate("udp_echo", nullptr, 1, 7443, FragmentScope()), RunMode::EndsOnStop);
  EXPECT_EQ(block->Flush(IBlock::FlushFinal, 10), 0);
  EXPECT_EQ(f.sink->Count(), 0u);
  EXPECT_EQ(block->PeerEndPoint(9).address(), env->PeerAddress);
  EXPECT_EQ(block->PeerEndPoint(9).port(), 9);
  EXPECT_EQ(block->PeerEndPoint<boost::asio::ip::tcp::endpoint>(7444).port(), 7444);
}

// Runs StopAsync to its end and reports how it ended.
struct StopOutcome {
  bool Done = false;
  std::exception_ptr Error;
};

dravin::TaskHandle<void> SpawnStop(Loop& loop, RunningBlock& running) {
  return dravin::Spawn(loop.Context.get_executor(), running.StopAsync());
}

TEST(RunningBlockTest, NormalEndsOfARun) {
  for (RunMode mode : {RunMode::EndsOnStop, RunMode::ThrowsCancellation, RunMode::Faults}) {
    Fixture f;
    auto block = f.Block(mode);
    auto running = RunningBlock::Start(block, "fp", f.loop.Context.get_executor(), f.loop.Time);
    f.loop.Run();
    EXPECT_TRUE(block->started);
    auto stop = SpawnStop(f.loop, *running);
    f.loop.Run();
    ASSERT_TRUE(stop.IsDone()) << static_cast<int>(mode);
    EXPECT_NO_THROW(stop.Get()) << static_cast<int>(mode);
    EXPECT_TRUE(running->Task().IsDone());
    EXPECT_FALSE(running->TokenSource()) << "released after the stop";
  }
}

TEST(RunningBlockTest, PassesOnAFailureOfTheRun) {
  Fixture f;
  auto block = f.Block(RunMode::FailsWithIo);
  auto running = RunningBlock::Start(block, "fp", f.loop.Context.get_executor(), f.loop.Time);
  f.loop.Run();
  ASSERT_TRUE(running->Task().IsDone());
  auto stop = SpawnStop(f.loop, *running);
  f.loop.Run();
  ASSERT_TRUE(stop.IsDone());
  EXPECT_THROW(stop.Get(), dravin::IoException);
}

TEST(RunningBlockTest, ARunThatIgnoresItsStopIsLeftAfterFiveSeconds) {
  Fixture f;
  auto block = f.Block(RunMode::IgnoresStop);
  auto running = RunningBlock::Start(block, "fp", f.loop.Context.get_executor(), f.loop.Time);
  EXPECT_EQ(running->Fingerprint(), "fp");
  EXPECT_EQ(running->Block(), block);
  f.loop.Run();
  auto stop = SpawnStop(f.loop, *running);
  f.loop.Run();
  f.loop.Time.Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(stop.IsDone());
  f.loop.Time.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(stop.IsDone());
  EXPECT_NO_THROW(stop.Get());
  EXPECT_FALSE(running->Task().IsDone());

  // The handle goes; the run still has its block and ends by itself.
  running.reset();
  const std::weak_ptr<ScriptedBlock> weak = block;
  block->release.Set();
  block.reset();
  f.loop.Run();
  EXPECT_TRUE(weak.expired());
}

TEST(RunningBlockTest, DisposeDoesNotStopTheRun) {
  Fixture f;
  auto block = f.Block(RunMode::EndsOnStop);
  auto running = RunningBlock::Start(block, "fp", f.loop.Context.get_executor(), f.loop.Time);
  // A copy of the source outlives the handle's, so the test can end the run.
  dravin::StopSource source = *running->TokenSource();
  const dravin::StopToken token = source.Token();
  f.loop.Run();
  running->Dispose();
  f.loop.Run();
  EXPECT_FALSE(token.StopRequested());
  EXPECT_FALSE(block->ended);
  EXPECT_FALSE(running->TokenSource());
  source.RequestStop();
  f.loop.Run();
  EXPECT_TRUE(block->ended);
}

TEST(DataSessionTest, SingleSessionFindsOnlyItsOwnId) {
  const std::vector<std::uint8_t> key(32, 7);
  auto session = std::make_shared<DataSession>(key, 0x0102030405060708);
  const SingleSession sessions(session);
  EXPECT_EQ(sessions.Find(0x0102030405060708), session);
  EXPECT_EQ(sessions.Find(0), nullptr);
  EXPECT_EQ(sessions.Find(0x0102030405060709), nullptr);
  EXPECT_EQ(SingleSession(nullptr).Find(0), nullptr);
}

TEST(DataSessionTest, TextFormNeverShowsTheKeyAndWipeEndsTagging) {
  const std::vector<std::uint8_t> key(32, 0xAB);
  DataSession session(key, 42);
  EXPECT_EQ(session.ToString(), "DataSession { Id = 42, PeerEndPoint =  }");
  session.SetPeerEndPoint({boost::asio::ip::make_address("127.0.0.1"), 9000});
  EXPECT_EQ(session.ToString(), "DataSession { Id = 42, PeerEndPoint = 127.0.0.1:9000 }");

  std::array<std::uint8_t, 16> tag{};
  const std::vector<std::uint8_t> data(10, 1);
  EXPECT_NO_THROW(session.Key().ComputeTag(data, tag));
  const DataPlaneKey copy = session.Key();
  session.Wipe();
  session.Wipe();
  EXPECT_FALSE(session.Key().Usable());
  EXPECT_THROW(session.Key().ComputeTag(data, tag), dravin::InvalidOperationException);
  EXPECT_THROW(copy.ComputeTag(data, tag), dravin::InvalidOperationException) << "copies share the wipe";
}

TEST(DataSessionTest, PeerEndPointIsLearnedWhileOthersRead) {
  auto session = std::make_shared<DataSession>(std::vector<std::uint8_t>(32, 1), 1);
  std::atomic<bool> seen{false};
  std::thread reader([&] {
    while (!seen) {
      if (auto peer = session->PeerEndPoint()) seen = peer->port() == 5000;
    }
  });
  session->SetPeerEndPoint({boost::asio::ip::make_address("::1"), 5000});
  reader.join();
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace varnel
