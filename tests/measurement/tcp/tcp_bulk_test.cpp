// TCP bulk blocks: the pacing rule and the byte-log sizing by numbers, the
// flush's fragments from rows put straight into the stores, and both sides
// on loopback through the agent's acceptor (short transfers, a second or two,
// paced low enough to stay gentle on a loaded machine).

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "measurement/tcp/data_link_fixture.hpp"
#include "support/fault_servers.hpp"
#include "support/manual_time_provider.hpp"
#include "varnel/measurement/model/block_fault_exception.hpp"
#include "varnel/measurement/tcp/bulk_io.hpp"
#include "varnel/measurement/tcp/pacing_rule.hpp"
#include "varnel/measurement/model/running_block.hpp"
#include "varnel/measurement/tcp/tcp_bulk_dialer.hpp"
#include "varnel/measurement/tcp/tcp_bulk_listener.hpp"
#include "varnel/measurement/tcp/tcp_bulk_pacer.hpp"
#include "varnel/measurement/tcp/tcp_info_reader.hpp"
#include "varnel/measurement/tcp/tcp_link.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CapturedFragment;
using testing::CaptureSink;
using testing::ColumnOf;
using testing::DataConnectionRecord;
using testing::LoopbackDataAcceptor;
using testing::MakeLinkEnv;
using testing::WaitUntil;
using Outcome = DataConnectionRecord::Outcome;

BlockSpec BulkSpec(const std::string& params, std::uint32_t key, std::int32_t port) {
  const boost::json::object given = boost::json::parse(params).as_object();
  auto spec = BlockSpec::TryCreate(kind_ids::TcpBulk, &given, key, port, FragmentScope::ForTask(TaskId("bulk")));
  if (!spec) throw std::runtime_error("tcp_bulk parameters do not resolve: " + params);
  return *spec;
}

// The byte rows of a flush, sample by sample: one "ts" per sample and the
// bytes of connections 0..n-1. A sample that is not exactly one row per
// connection, in order, under one stamp, fails the test.
struct Samples {
  std::vector<std::int64_t> Ts;
  std::vector<std::vector<std::int64_t>> Bytes;

  std::int64_t Final(std::size_t conn) const { return Bytes.back()[conn]; }
};

Samples ReadSamples(const std::vector<CapturedFragment>& fragments, std::size_t streams) {
  Samples samples;
  std::vector<std::int64_t> ts, conn, bytes;
  for (const auto& fragment : fragments) {
    const RawStream* rows = fragment.Stream("bytes");
    if (rows == nullptr) continue;
    auto append = [&](std::vector<std::int64_t>& to, const char* name) {
      const RawColumn* column = rows->Column(name);
      if (column == nullptr) throw std::runtime_error(std::string("no column ") + name);
      to.insert(to.end(), column->Values.begin(), column->Values.end());
    };
    append(ts, "ts");
    append(conn, "conn");
    append(bytes, "bytes");
  }
  EXPECT_EQ(ts.size() % streams, 0u) << "rows are not whole samples";
  for (std::size_t at = 0; at + streams <= ts.size(); at += streams) {
    samples.Ts.push_back(ts[at]);
    samples.Bytes.emplace_back();
    for (std::size_t i = 0; i < streams; ++i) {
      EXPECT_EQ(conn[at + i], static_cast<std::int64_t>(i)) << "row " << at + i;
      EXPECT_EQ(ts[at + i], ts[at]) << "row " << at + i << " has another stamp than its sample";
      samples.Bytes.back().push_back(bytes[at + i]);
    }
  }
  // Cumulative counts: never smaller than in the sample before.
  for (std::size_t s = 1; s < samples.Bytes.size(); ++s) {
    EXPECT_GE(samples.Ts[s], samples.Ts[s - 1]);
    for (std::size_t i = 0; i < streams; ++i) EXPECT_GE(samples.Bytes[s][i], samples.Bytes[s - 1][i]);
  }
  return samples;
}

TEST(TcpBulkRulesTest, ByteLogHoldsAWholePhaseWithSlack) {
  struct Case {
    std::int64_t streams, durationS, sampleMs;
    std::int32_t rows;
  };
  const Case cases[] = {
      {4, 4, 100, 1024},          // 4 × 4 × 10 + 256 = 416, raised to the floor
      {16, 120, 20, 96256},       // 16 × 120 × 50 + 256
      {1, 1, 1000, 1024},
      {16, 120, 1000, 2176},      // one sample a second
      {3, 10, 300, 1024},         // 34 samples: 358, raised to the floor
      {16, 100, 30, 53600},       // 100,000 ms in 3334 intervals of 30 ms, the last one cut
      {16, 60, 501, 2176},        // 120 intervals of 501 ms, not 60 s × (1000 div 501)
      {1, 1, 1, 1256},            // 1 ms and below count 1000 a second
      {16, 120, 1, 262144},       // capped
      {0, 0, 0, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TcpBulkDialer::ByteLogCapacity(c.streams, c.durationS, c.sampleMs), c.rows)
        << c.streams << " streams, " << c.durationS << " s, " << c.sampleMs << " ms";
  }
  auto env = MakeLinkEnv(MonoClock());
  EXPECT_EQ(TcpBulkDialer(env, BulkSpec("{}", 1, 7444)).ByteLog().Store().Capacity(), 1024);
  EXPECT_EQ(TcpBulkDialer(env, BulkSpec(R"({"streams":16,"duration_s":120,"sample_ms":20})", 1, 7444))
                .ByteLog()
                .Store()
                .Capacity(),
            96256);
}

// The samples a phase really takes, counted on a manual clock with one
// stream against a far end that accepts and stays silent (so the transfer
// lasts the whole duration): for every number of streams the byte log
// must hold them all. The clock moves one interval a step once every wait
// of the run (the duration, the sampler and, where there is one, the
// tcp_info recorder) is pending again.
TEST(TcpBulkSamplesTest, TheByteLogHoldsEverySampleThatAPhaseTakes) {
  testing::FaultServer silent(testing::FaultServer::Mode::Silent);
  // One clock per run, each outliving the pool that waits on it.
  std::vector<std::unique_ptr<dravin::testing::ManualTimeProvider>> clocks;
  dravin::WorkerPool pool(2);
  const std::size_t waits = TcpInfoSupported() ? 3 : 2;

  auto runPhase = [&](std::int64_t streams, std::int64_t durationS, std::int64_t sampleMs,
                      std::shared_ptr<CaptureSink> sink) {
    auto& time = *clocks.emplace_back(std::make_unique<dravin::testing::ManualTimeProvider>());
    auto env = MakeLinkEnv(testing::ManualMonoClock(time), {.Knock = false, .Pin = false}, std::move(sink));
    const std::string params = R"({"direction":"rev","tls":false,"streams":)" + std::to_string(streams) +
                               R"(,"duration_s":)" + std::to_string(durationS) + R"(,"sample_ms":)" +
                               std::to_string(sampleMs) + "}";
    auto dialer = std::make_shared<TcpBulkDialer>(env, BulkSpec(params, 60, silent.Port()));
    auto run = dravin::Spawn(pool.Executor(), [dialer] { return dialer->RunAsync({}); });
    // Up to the end of the duration and no further: the last step may be
    // short of an interval.
    for (std::int64_t at = 0; at < durationS * 1000;) {
      const std::int64_t step = std::min(sampleMs, durationS * 1000 - at);
      if (!time.WaitForPendingWaits(waits)) {
        ADD_FAILURE() << "the run stopped waiting at " << at << " ms";
        break;
      }
      time.Advance(std::chrono::milliseconds(step));
      at += step;
    }
    EXPECT_TRUE(run.WaitFor(20s));
    EXPECT_NO_THROW(run.Get());
    return dialer;
  };

  for (const std::int64_t durationS : {1, 4, 7, 60, 120}) {
    for (const std::int64_t sampleMs : {20, 30, 99, 100, 101, 250, 333, 501, 999, 1000}) {
      SCOPED_TRACE(std::to_string(durationS) + " s at " + std::to_string(sampleMs) + " ms");
      const std::int64_t samples = runPhase(1, durationS, sampleMs, nullptr)->ByteLog().Store().End();
      // The ticks before the end, one that falls due with the end when the
      // interval divides the duration (it may or may not beat the stop),
      // and the final sample.
      const std::int64_t durationMs = durationS * 1000;
      EXPECT_GE(samples, (durationMs - 1) / sampleMs + 1);
      EXPECT_LE(samples, durationMs / sampleMs + 1);
      for (std::int64_t streams = 1; streams <= 16; ++streams) {
        EXPECT_GE(TcpBulkDialer::ByteLogCapacity(streams, durationS, sampleMs), streams * samples)
            << streams << " streams";
      }
    }
  }

  // A whole phase of 16 streams for 60 s at 501 ms leaves in full.
  auto sink = std::make_shared<CaptureSink>();
  auto dialer = runPhase(16, 60, 501, sink);
  EXPECT_EQ(dialer->ByteLog().Store().End(), 16 * 120);
  EXPECT_EQ(dialer->Flush(IBlock::FlushFinal, 0), 1);
  const Samples samples = ReadSamples(sink->Fragments(), 16);
  EXPECT_EQ(samples.Ts.size(), 120u) << (1920 - 16 * samples.Ts.size()) << " rows lost";
}

TEST(TcpBulkRulesTest, PacingWaitsOnlyWhenMoreThanTwoMillisecondsAhead) {
  // 100 Mbit/s over 4 streams: 25 Mbit/s, 3,125,000 bytes a second each.
  const PacingRule quarter(100.0 / 4);
  EXPECT_DOUBLE_EQ(quarter.BytesPerSecond(), 3'125'000.0);
  struct Case {
    const char* name;
    std::int64_t bytes;
    std::chrono::nanoseconds elapsed;
    std::chrono::nanoseconds wait;
  };
  const Case cases[] = {
      {"behind the line", 3'125'000, 2s, 0ns},
      {"exactly on the line", 3'125'000, 1s, 0ns},
      {"1.9 ms ahead is still close enough", 3'125'000 + 5'937, 1s, 0ns},
      {"3 ms ahead waits the 3 ms", 3'125'000 + 9'375, 1s, 3ms},
      {"the first write, 16 KiB ahead of a standing start", 16'384, 0ns, 5'242'880ns},
      {"far ahead waits at most 50 ms", 3'125'000, 0ns, 50ms},
  };
  for (const Case& c : cases) {
    const auto wait = quarter.WaitAfter(c.bytes, c.elapsed);
    EXPECT_NEAR(static_cast<double>(wait.count()), static_cast<double>(c.wait.count()), 1000.0) << c.name;
  }
  for (const double unpaced : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
    const PacingRule rule(unpaced);
    EXPECT_FALSE(rule.Paced()) << unpaced;
    EXPECT_EQ(rule.WaitAfter(1'000'000'000, 0ns), 0ns) << unpaced;
  }
}

TEST(TcpBulkRulesTest, TheSharedLineBooksWritesBackToBackAndSavesNothingWhileIdle) {
  using Mono = TcpBulkPacer::MonoTime;
  const Mono t0{std::chrono::seconds(100)};
  // 80 Mbit/s: 10,000,000 bytes a second, 16 KiB in 1.6384 ms.
  constexpr auto kWrite = std::chrono::nanoseconds(1'638'400);
  TcpBulkPacer line(80.0);
  ASSERT_TRUE(line.Paced());
  struct Case {
    const char* name;
    std::chrono::nanoseconds at;
    std::chrono::nanoseconds starts;
  };
  const Case cases[] = {
      {"a free line starts now", 0ns, 0ns},
      {"the second waits for the first", 0ns, kWrite},
      {"and the third for both", 1ms, 2 * kWrite},
      {"idle from 4.9 ms to 10 ms: nothing saved", 10ms, 10ms},
      {"back to back again", 10ms, 10ms + kWrite},
  };
  for (const Case& c : cases) EXPECT_EQ(line.Book(16384, t0 + c.at) - t0, c.starts) << c.name;

  for (const double unpaced : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
    TcpBulkPacer open(unpaced);
    EXPECT_FALSE(open.Paced()) << unpaced;
    EXPECT_EQ(open.Book(16384, t0), t0) << unpaced;
    EXPECT_EQ(open.Book(16384, t0), t0) << unpaced;
  }

  // Senders on many threads at once: every booking gets a slot of its
  // own, and together they tile the line without a gap or an overlap.
  TcpBulkPacer shared(80.0);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<Mono>> starts(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) starts[static_cast<std::size_t>(t)].push_back(shared.Book(16384, t0));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::vector<Mono> all;
  for (const auto& each : starts) all.insert(all.end(), each.begin(), each.end());
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i] - t0, kWrite * static_cast<std::int64_t>(i)) << i;
}

TEST(TcpBulkRulesTest, TransportFaultsAreTheEndsOfAConnection) {
  auto fault = [](auto exception) { return std::make_exception_ptr(exception); };
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool transport;
  };
  const Case cases[] = {
      {"cancellation", fault(dravin::OperationCanceledException("stop")), true},
      {"input/output", fault(dravin::IoException("tls read")), true},
      {"socket", fault(dravin::SocketException(dravin::SocketError::Reset, {}, "reset")), true},
      {"closed object", fault(dravin::ObjectDisposedException("closed")), true},
      {"TLS authentication", fault(dravin::TlsAuthenticationException("refused key")), true},
      {"invalid operation", fault(dravin::InvalidOperationException("not now")), true},
      {"no data session", fault(BlockFaultException(block_faults::NoDataSession)), true},
      {"invalid data", fault(dravin::InvalidDataException("bad")), false},
      {"bad argument", fault(dravin::ArgumentOutOfRangeException("port 0")), false},
      {"time-out", fault(dravin::TimeoutException("late")), false},
      {"not a node failure", fault(std::runtime_error("boom")), false},
      {"no failure", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(BulkIo::IsTransportFault(c.failure), c.transport) << c.name;
}

TEST(TcpBulkFlushTest, ByteRowsLeaveInFragmentsOfFortyThousandWithTcpInfoInTheFirst) {
  auto sink = std::make_shared<CaptureSink>();
  auto env = MakeLinkEnv(MonoClock(), {}, sink);
  const BlockSpec spec = BulkSpec(R"({"streams":16,"duration_s":120,"sample_ms":20})", 7, 7444);
  TcpBulkDialer dialer(env, spec);
  RowStore& bytes = dialer.ByteLog().Store();
  ASSERT_EQ(bytes.Columns().size(), 3u);
  for (std::int64_t i = 0; i < 90'000; ++i) bytes.SetRow(bytes.Append(), {1'000'000 + i * 1000, i % 16, i});
  RowStore& info = dialer.TcpInfo().Store();
  for (std::int64_t i = 0; i < 5; ++i) info.SetRow(info.Append(), {2'000'000 + i, 0, 10, 1, 20, 0, 30, 40});

  EXPECT_EQ(dialer.Flush(IBlock::FlushFinal, 0), 3);
  auto fragments = sink->Fragments();
  ASSERT_EQ(fragments.size(), 3u);
  const std::int32_t expectedRows[] = {40'000, 40'000, 10'000};
  std::int64_t next = 0;
  for (std::size_t f = 0; f < fragments.size(); ++f) {
    const CapturedFragment& fragment = fragments[f];
    SCOPED_TRACE("fragment " + std::to_string(f));
    EXPECT_EQ(fragment.Kind, "tcp_bulk");
    EXPECT_EQ(fragment.Params, spec.Params().Map());
    EXPECT_EQ(fragment.Port, 7444);
    ASSERT_EQ(fragment.Streams.front().Name, "bytes");
    EXPECT_EQ(fragment.Streams.front().Count, expectedRows[f]);
    const auto values = ColumnOf(fragment.Streams.front(), "bytes").Values;
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), next) << "rows in order, none twice, none left out";
    next = values.back() + 1;
    // The span of the fragment's own rows, 1 ms apart.
    EXPECT_EQ(fragment.DurationMs, expectedRows[f] - 1);
    EXPECT_EQ(fragment.Streams.size(), f == 0 ? 2u : 1u);
  }
  ASSERT_NE(fragments[0].Stream("tcp_info"), nullptr);
  EXPECT_EQ(fragments[0].Stream("tcp_info")->Count, 5);
  EXPECT_EQ(next, 90'000);

  sink->Clear();
  EXPECT_EQ(dialer.Flush(IBlock::FlushFinal, 0), 0) << "nothing new";
  EXPECT_EQ(sink->Count(), 0u);

  // tcp_info rows without byte rows go alone, timed by their own stamps.
  info.SetRow(info.Append(), {3'000'000, 0, 1, 1, 1, 0, 1, 1});
  info.SetRow(info.Append(), {3'250'000, 0, 1, 1, 1, 0, 1, 1});
  EXPECT_EQ(dialer.Flush(IBlock::FlushPeriodic, 0), 1);
  fragments = sink->Fragments();
  ASSERT_EQ(fragments.size(), 1u);
  ASSERT_EQ(fragments[0].Streams.size(), 1u);
  EXPECT_EQ(fragments[0].Streams[0].Name, "tcp_info");
  EXPECT_EQ(fragments[0].Streams[0].Count, 2);
  EXPECT_EQ(fragments[0].DurationMs, 250);
}

// A far end that only counts what it receives, until the stream ends.
asio::awaitable<void> CountReceivedAsync(std::shared_ptr<TcpConnection> connection,
                                         std::shared_ptr<std::atomic<std::int64_t>> received, dravin::StopToken token) {
  auto stream = std::shared_ptr<TcpDataStream>(connection, &connection->Stream());
  // Named, not a temporary of the co_await: g++ 12 may destroy such a
  // temporary twice.
  BulkIo::OnBytes count = [received](std::int64_t bytes) { received->fetch_add(bytes); };
  try {
    co_await BulkIo::ReceiveAsync(stream, count, token);
  } catch (const dravin::NodeException&) {
  }
}

// Both sides on loopback: the agent's acceptor hands each data connection
// to the listener block registered under the dialer's key.
class TcpBulkLoopbackTest : public ::testing::Test {
 protected:
  struct Listener {
    std::shared_ptr<BlockEnv> Env;
    std::shared_ptr<TcpBulkListener> Block;
    std::unique_ptr<RunningBlock> Running;
  };

  Listener StartListener(LoopbackDataAcceptor& agent, const BlockSpec& spec, double maxMbps,
                         MonoClock clock = MonoClock()) {
    Listener listener;
    listener.Env = std::make_shared<BlockEnv>();
    listener.Env->Clock = clock;
    listener.Env->TcpResponders = agent.Responders();
    listener.Env->MaxMbps = maxMbps;
    listener.Block = std::make_shared<TcpBulkListener>(listener.Env, spec);
    const std::size_t before = agent.Responders()->Count();
    listener.Running = RunningBlock::Start(listener.Block, spec.Fingerprint(), pool_.Executor(),
                                           dravin::TimeProvider::System());
    EXPECT_TRUE(WaitUntil([&] { return agent.Responders()->Count() > before; }));
    return listener;
  }

  void Stop(Listener& listener) { dravin::RunBlocking(pool_.Executor(), listener.Running->StopAsync()); }

  // One bulk block's two ends, run beside others.
  struct Transfer {
    std::string Direction;
    bool Tls = false;
    LoopbackDataAcceptor* Agent = nullptr;
    BlockSpec Spec;
    Listener Far;
    std::shared_ptr<CaptureSink> Sink = std::make_shared<CaptureSink>();
    std::shared_ptr<TcpBulkDialer> Dialer;
  };

  // Starts every transfer's dialer at once, at `maxMbps`, and waits for each
  // to end.
  void RunTogether(std::vector<Transfer>& runs, double maxMbps) {
    std::vector<dravin::TaskHandle<void>> tasks;
    for (Transfer& run : runs) {
      run.Dialer = std::make_shared<TcpBulkDialer>(DialerEnv(run.Sink, maxMbps), run.Spec);
      tasks.push_back(Run(run.Dialer));
    }
    for (auto& task : tasks) EXPECT_NO_THROW(task.Get());
  }

  std::shared_ptr<BlockEnv> DialerEnv(std::shared_ptr<CaptureSink> sink, double maxMbps) {
    auto env = MakeLinkEnv(MonoClock(), {}, std::move(sink));
    env->MaxMbps = maxMbps;
    return env;
  }

  dravin::TaskHandle<void> Run(std::shared_ptr<TcpBulkDialer> dialer, dravin::StopToken token = {}) {
    return dravin::Spawn(pool_.Executor(), [dialer, token] { return dialer->RunAsync(token); });
  }

  static std::size_t Served(const LoopbackDataAcceptor& agent, std::uint32_t key) {
    std::size_t served = 0;
    for (const auto& record : agent.Records()) served += record.Result == Outcome::Served && record.Key == key;
    return served;
  }

  dravin::WorkerPool pool_{4};
};

TEST_F(TcpBulkLoopbackTest, ShortTransfersRecordBytesPerConnectionAndTcpInfoOnBothSides) {
  struct Case {
    const char* direction;
    bool tls;
  };
  const Case cases[] = {{"fwd", false}, {"rev", false}, {"fwd", true}, {"rev", true}};
  constexpr std::size_t kStreams = 2;
  LoopbackDataAcceptor plainAgent(testing::AcceptorOptions(false, dravin::TimeProvider::System()));
  LoopbackDataAcceptor tlsAgent(testing::AcceptorOptions(true, dravin::TimeProvider::System()));

  std::vector<Transfer> runs;
  std::uint32_t key = 100;
  for (const Case& c : cases) {
    LoopbackDataAcceptor& agent = c.tls ? tlsAgent : plainAgent;
    const std::string params = std::string(R"({"streams":2,"duration_s":1,"sample_ms":100,"direction":")") +
                               c.direction + R"(","tls":)" + (c.tls ? "true" : "false") + "}";
    BlockSpec spec = BulkSpec(params, key++, agent.Port());
    runs.push_back(Transfer{c.direction, c.tls, &agent, spec, StartListener(agent, spec, 40.0)});
  }
  const auto start = std::chrono::steady_clock::now();
  // 40 Mbit/s over two streams: 20 each way, plenty for a second.
  RunTogether(runs, 40.0);
  ASSERT_TRUE(WaitUntil([&] { return plainAgent.LiveConnections() == 0 && tlsAgent.LiveConnections() == 0; }));
  const auto listenersEnded = std::chrono::steady_clock::now() - start;

  for (Transfer& run : runs) {
    SCOPED_TRACE(run.Direction + (run.Tls ? " over TLS" : " plain"));
    Stop(run.Far);
    EXPECT_EQ(Served(*run.Agent, run.Spec.Key()), kStreams);

    EXPECT_EQ(run.Dialer->Flush(IBlock::FlushFinal, 0), 1);
    const auto fragments = run.Sink->Fragments();
    ASSERT_EQ(fragments.size(), 1u);
    const CapturedFragment& fragment = fragments[0];
    EXPECT_EQ(fragment.Kind, "tcp_bulk");
    EXPECT_EQ(fragment.Params, run.Spec.Params().Map());
    EXPECT_EQ(fragment.Port, run.Spec.Port());
    const Samples samples = ReadSamples(fragments, kStreams);
    ASSERT_GE(samples.Ts.size(), 3u) << "periodic samples and the final one";
    EXPECT_EQ(fragment.DurationMs, (samples.Ts.back() - samples.Ts.front()) / 1000);

    const DataPlaneCounters& counters = *run.Far.Env->Counters;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < kStreams; ++i) {
      EXPECT_GT(samples.Final(i), 0) << "connection " << i;
      total += samples.Final(i);
      if (run.Direction == "fwd") {
        EXPECT_EQ(samples.Final(i) % 16384, 0) << "the sender counts whole writes";
      }
    }
    if (run.Direction == "fwd") {
      EXPECT_GT(counters.Received.load(), 0);
      EXPECT_EQ(counters.Sent.load(), 0);
    } else {
      EXPECT_EQ(counters.Received.load(), 0);
      // One count per 16 KiB write; the dialer cannot have read more.
      EXPECT_LE(total, counters.Sent.load() * 16384);
    }

    if (TcpInfoSupported()) {
      const RawStream* info = fragment.Stream("tcp_info");
      ASSERT_NE(info, nullptr);
      EXPECT_GT(info->Count, 0);
      for (const auto side : ColumnOf(*info, "side").Values) EXPECT_EQ(side, 0);
      // The listener's rows come from its first connection alone: one
      // sampler, at most one row per interval of its life.
      RawStream agentInfo = run.Far.Block->TcpInfo().Store().TakeNew(false);
      EXPECT_GT(agentInfo.Count, 0);
      for (const auto side : ColumnOf(agentInfo, "side").Values) EXPECT_EQ(side, 1);
      EXPECT_LE(agentInfo.Count, listenersEnded / 100ms + 2);
    } else {
      EXPECT_EQ(fragment.Stream("tcp_info"), nullptr);
    }
  }
}

TEST_F(TcpBulkLoopbackTest, OnABidirLineTaskBothSidesReceive) {
  LoopbackDataAcceptor agent(testing::AcceptorOptions(false, dravin::TimeProvider::System()));
  const BlockSpec spec =
      BulkSpec(R"({"streams":2,"duration_s":1,"sample_ms":100,"direction":"bidir","tls":false})", 9, agent.Port());
  Listener listener = StartListener(agent, spec, 40.0);
  auto sink = std::make_shared<CaptureSink>();
  auto dialer = std::make_shared<TcpBulkDialer>(DialerEnv(sink, 40.0), spec);
  EXPECT_NO_THROW(Run(dialer).Get());
  EXPECT_EQ(Served(agent, 9), 2u);
  // The dialer's end closes the connections; the listener's reads end with them.
  EXPECT_TRUE(WaitUntil([&] { return agent.LiveConnections() == 0; }));
  Stop(listener);

  EXPECT_EQ(dialer->Flush(IBlock::FlushFinal, 0), 1);
  const Samples samples = ReadSamples(sink->Fragments(), 2);
  ASSERT_GE(samples.Ts.size(), 2u);
  for (const auto& sample : samples.Bytes) EXPECT_EQ(sample, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(listener.Env->Counters->Sent.load(), 0);
  EXPECT_EQ(listener.Env->Counters->Received.load(), 0);
}

TEST_F(TcpBulkLoopbackTest, StreamsThatFailToOpenLeaveTheirSlotsEmptyButSampled) {
  LoopbackDataAcceptor agent(testing::AcceptorOptions(false, dravin::TimeProvider::System()));
  const std::string params = R"({"streams":3,"duration_s":1,"sample_ms":100,"direction":"rev","tls":false})";
  {
    SCOPED_TRACE("the third opening finds no data session");
    const BlockSpec spec = BulkSpec(params, 11, agent.Port());
    Listener listener = StartListener(agent, spec, 30.0);
    auto sink = std::make_shared<CaptureSink>();
    auto env = DialerEnv(sink, 30.0);
    auto session = std::make_shared<DataSession>(testing::kSessionKey, testing::kSessionId);
    auto asked = std::make_shared<std::atomic<int>>(0);
    env->CurrentSession = [session, asked]() -> std::shared_ptr<DataSession> {
      return asked->fetch_add(1) < 2 ? session : nullptr;
    };
    auto dialer = std::make_shared<TcpBulkDialer>(env, spec);
    EXPECT_NO_THROW(Run(dialer).Get());
    EXPECT_TRUE(WaitUntil([&] { return agent.LiveConnections() == 0; }));
    Stop(listener);
    EXPECT_EQ(Served(agent, 11), 2u);

    EXPECT_EQ(dialer->Flush(IBlock::FlushFinal, 0), 1);
    const auto fragments = sink->Fragments();
    const Samples samples = ReadSamples(fragments, 3);
    ASSERT_GE(samples.Ts.size(), 2u);
    int moved = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      if (samples.Final(i) > 0) {
        ++moved;
      } else {
        for (const auto& sample : samples.Bytes) EXPECT_EQ(sample[i], 0) << "the empty slot " << i;
      }
    }
    EXPECT_EQ(moved, 2);
    if (TcpInfoSupported()) {
      EXPECT_NE(fragments[0].Stream("tcp_info"), nullptr) << "the first open link's recorder";
    }
  }
  {
    SCOPED_TRACE("no link opens: the run ends at once with one sample of zeros");
    auto sink = std::make_shared<CaptureSink>();
    const std::string longer = R"({"streams":3,"duration_s":60,"sample_ms":100,"direction":"rev","tls":true})";
    auto dialer =
        std::make_shared<TcpBulkDialer>(DialerEnv(sink, 30.0), BulkSpec(longer, 12, testing::ClosedLoopbackPort()));
    auto task = Run(dialer);
    ASSERT_TRUE(task.WaitFor(20s)) << "a run without links waits for no duration";
    EXPECT_NO_THROW(task.Get());
    EXPECT_EQ(dialer->Flush(IBlock::FlushFinal, 0), 1);
    const auto fragments = sink->Fragments();
    ASSERT_EQ(fragments.size(), 1u);
    EXPECT_EQ(fragments[0].Stream("tcp_info"), nullptr);
    const Samples samples = ReadSamples(fragments, 3);
    ASSERT_GE(samples.Ts.size(), 1u);
    for (const auto& sample : samples.Bytes) EXPECT_EQ(sample, (std::vector<std::int64_t>{0, 0, 0}));
  }
  {
    SCOPED_TRACE("a failure that is no transport fault ends the run with it");
    auto sink = std::make_shared<CaptureSink>();
    auto dialer = std::make_shared<TcpBulkDialer>(DialerEnv(sink, 30.0), BulkSpec(params, 13, 0));
    EXPECT_THROW(Run(dialer).Get(), dravin::ArgumentOutOfRangeException);
    EXPECT_EQ(dialer->Flush(IBlock::FlushFinal, 0), 0);
  }
}

TEST_F(TcpBulkLoopbackTest, TransfersKeepMovingWhileEveryThreadOfTheWorkerPoolIsHeldUp) {
  // A running transfer's records must not wait for the worker pool: a probe
  // whose pool is busy elsewhere still moves its bulk data.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    LoopbackDataAcceptor agent(testing::AcceptorOptions(tls, dravin::TimeProvider::System()));
    const std::string params = std::string(R"({"streams":2,"duration_s":2,"sample_ms":100,"direction":"fwd","tls":)") +
                               (tls ? "true" : "false") + "}";
    const BlockSpec spec = BulkSpec(params, tls ? 61 : 60, agent.Port());
    // 40 Mbit/s a stream: 10 MB a second in all, little in flight at once.
    Listener listener = StartListener(agent, spec, 80.0);
    auto dialer = std::make_shared<TcpBulkDialer>(DialerEnv(std::make_shared<CaptureSink>(), 80.0), spec);
    dravin::TaskHandle<void> task = Run(dialer);
    const std::atomic<std::int64_t>& reads = listener.Env->Counters->Received;
    ASSERT_TRUE(WaitUntil([&] { return reads.load() > 0; }));

    // Every thread of the pool held until the agent has made 64 more reads
    // (of 64 KiB at most: far more than is ever in flight), or for 1.5 s at
    // most.
    constexpr std::int64_t kWanted = 64;
    // Shared with the held threads, which still take the lock after the release.
    struct Hold {
      std::mutex Mutex;
      std::condition_variable Changed;
      std::size_t Held = 0;
      bool Released = false;
    };
    auto hold = std::make_shared<Hold>();
    for (std::size_t i = 0; i < pool_.ThreadCount(); ++i) {
      asio::post(pool_.Executor(), [hold] {
        std::unique_lock lock(hold->Mutex);
        ++hold->Held;
        hold->Changed.notify_all();
        hold->Changed.wait(lock, [&] { return hold->Released; });
      });
    }
    {
      std::unique_lock lock(hold->Mutex);
      hold->Changed.wait(lock, [&] { return hold->Held == pool_.ThreadCount(); });
    }
    const std::int64_t before = reads.load();
    WaitUntil([&] { return reads.load() - before >= kWanted; }, 1500ms);
    const std::int64_t moved = reads.load() - before;
    {
      std::lock_guard lock(hold->Mutex);
      hold->Released = true;
    }
    hold->Changed.notify_all();
    EXPECT_GE(moved, kWanted) << "reads of the agent while the pool was held";
    EXPECT_NO_THROW(task.Get());
    Stop(listener);
  }
}

TEST_F(TcpBulkLoopbackTest, PacedTransfersKeepTheirRateOverTwoSeconds) {
  // 40 Mbit/s over two streams: each connection at 2,500,000 bytes a second,
  // sent by the dialer (fwd) or by the listener (rev). The rate is read
  // between the first and the last periodic sample, both taken mid-transfer.
  constexpr double kPerStream = 40.0 / 2 * 1e6 / 8;
  LoopbackDataAcceptor agent(testing::AcceptorOptions(false, dravin::TimeProvider::System()));
  std::vector<Transfer> runs;
  std::uint32_t key = 20;
  for (const char* direction : {"fwd", "rev"}) {
    BlockSpec spec = BulkSpec(std::string(R"({"streams":2,"duration_s":2,"sample_ms":100,"tls":false,"direction":")") +
                                  direction + "\"}",
                              key++, agent.Port());
    runs.push_back(Transfer{direction, false, &agent, spec, StartListener(agent, spec, 40.0)});
  }
  RunTogether(runs, 40.0);
  EXPECT_TRUE(WaitUntil([&] { return agent.LiveConnections() == 0; }));
  for (Transfer& run : runs) {
    SCOPED_TRACE(run.Direction);
    Stop(run.Far);
    run.Dialer->Flush(IBlock::FlushFinal, 0);
    const Samples samples = ReadSamples(run.Sink->Fragments(), 2);
    ASSERT_GE(samples.Ts.size(), 6u);
    const std::size_t first = 0;
    const std::size_t last = samples.Ts.size() - 2;  // the final sample comes after the transfer
    const double seconds = static_cast<double>(samples.Ts[last] - samples.Ts[first]) / 1e6;
    ASSERT_GT(seconds, 1.0);
    for (std::size_t i = 0; i < 2; ++i) {
      const double rate = static_cast<double>(samples.Bytes[last][i] - samples.Bytes[first][i]) / seconds;
      EXPECT_NEAR(rate / kPerStream, 1.0, 0.05) << "connection " << i << ": " << rate << " bytes/s";
    }
  }
}

TEST_F(TcpBulkLoopbackTest, ASlowSenderWaitsUntilItIsBackOnTheLineBeforeItWritesAgain) {
  // 2 Mbit/s over four streams: 62,500 bytes a second each, so one 16 KiB
  // write puts the sender 262 ms ahead, far more than one 50 ms wait.
  constexpr double kRateMbps = 2.0 / 4;
  constexpr double kBytesPerSecond = kRateMbps * 1e6 / 8;
  constexpr std::int64_t kWrite = static_cast<std::int64_t>(BulkIo::SendBufferSize);
  LoopbackDataAcceptor agent(testing::AcceptorOptions(false, dravin::TimeProvider::System()));
  const BlockSpec spec =
      BulkSpec(R"({"streams":1,"duration_s":60,"sample_ms":100,"direction":"fwd","tls":false})", 45, agent.Port());
  Listener listener = StartListener(agent, spec, 100.0);

  dravin::testing::ManualTimeProvider senderTime;
  dravin::StopSource stop;
  auto link = dravin::RunBlocking(pool_.Executor(),
                                  TcpLink::OpenAsync(MakeLinkEnv(MonoClock()), agent.Port(), false, 45, true, {}));
  auto stream = std::shared_ptr<TcpDataStream>(link, &link->Stream());
  auto sent = std::make_shared<std::atomic<std::int64_t>>(0);
  auto sender = dravin::Spawn(link->Executor(), [stream, sent, &senderTime, token = stop.Token()] {
    return BulkIo::SendAsync(
        stream, [sent](std::int64_t bytes) { sent->fetch_add(bytes); }, &senderTime, token, kRateMbps);
  });

  // Each step: the sender has written what it may and waits again.
  constexpr auto kStep = 10ms;
  for (int step = 0; step <= 200; ++step) {
    ASSERT_TRUE(senderTime.WaitForPendingWaits(1)) << "step " << step;
    const double elapsed = std::chrono::duration<double>(kStep * step).count();
    // Writes may begin up to 2 ms ahead of the line; one write is whole.
    ASSERT_LE(static_cast<double>(sent->load()), kBytesPerSecond * (elapsed + 0.002) + kWrite)
        << "after " << elapsed << " s";
    if (step < 200) senderTime.Advance(kStep);
  }
  // Writes at 0, 262, 524, ... ms: eight of them by 2 s.
  EXPECT_EQ(sent->load(), 8 * kWrite);

  stop.RequestStop();
  ASSERT_TRUE(sender.WaitFor(20s));
  EXPECT_TRUE(BulkIo::IsTransportFault(sender.Error()));
  dravin::RunBlocking(link->Executor(), [link]() -> asio::awaitable<void> {
    link->Dispose();
    co_return;
  }());
  EXPECT_TRUE(WaitUntil([&] { return agent.LiveConnections() == 0; }));
  Stop(listener);
}

TEST_F(TcpBulkLoopbackTest, FourStreamsUnderTwoMegabitsKeepTheCeilingEitherWay) {
  // Each way the sender is another side: the dialer (fwd) or the listener
  // (rev). A stream may run one 16 KiB write and 2 ms ahead of its share.
  constexpr double kCeilingMbps = 2.0;
  constexpr std::size_t kStreams = 4;
  constexpr double kDurationS = 2.0;
  constexpr double kShare = kCeilingMbps / kStreams * 1e6 / 8;
  const double perStreamLimit = kShare * (kDurationS + 0.002) + static_cast<double>(BulkIo::SendBufferSize);
  LoopbackDataAcceptor agent(testing::AcceptorOptions(false, dravin::TimeProvider::System()));
  std::uint32_t key = 50;
  for (const char* direction : {"fwd", "rev"}) {
    SCOPED_TRACE(direction);
    const BlockSpec spec =
        BulkSpec(std::string(R"({"streams":4,"duration_s":2,"sample_ms":100,"tls":false,"direction":")") +
                     direction + "\"}",
                 key++, agent.Port());
    Listener listener = StartListener(agent, spec, kCeilingMbps);
    auto sink = std::make_shared<CaptureSink>();
    auto dialer = std::make_shared<TcpBulkDialer>(DialerEnv(sink, kCeilingMbps), spec);
    EXPECT_NO_THROW(Run(dialer).Get());
    EXPECT_TRUE(WaitUntil([&] { return agent.LiveConnections() == 0; }));
    Stop(listener);
    dialer->Flush(IBlock::FlushFinal, 0);
    const Samples samples = ReadSamples(sink->Fragments(), kStreams);
    ASSERT_FALSE(samples.Bytes.empty());
    double total = 0;
    for (std::size_t i = 0; i < kStreams; ++i) {
      EXPECT_GT(samples.Final(i), 0) << "connection " << i;
      total += static_cast<double>(samples.Final(i));
    }
    const double mbps = total * 8 / kDurationS / 1e6;
    for (std::size_t i = 0; i < kStreams; ++i) {
      EXPECT_LE(static_cast<double>(samples.Final(i)), perStreamLimit)
          << "connection " << i << "; all four together sent " << mbps << " Mbit/s";
    }
  }
}

TEST_F(TcpBulkLoopbackTest, TwoPhasesOfTwoSessionsSplitTheOneCeilingOfTheProbe) {
  // Two phases, each of its own session and each allowed the whole 80
  // Mbit/s (two streams of 40), but on the probe's one shared line: what
  // the far end receives in every whole second stays within 2 % of the
  // ceiling, where each phase alone would send all of it.
  constexpr double kCeilingMbps = 80.0;
  constexpr double kPerSecond = kCeilingMbps * 1e6 / 8;
  LoopbackDataAcceptor agent(testing::AcceptorOptions(false, dravin::TimeProvider::System()));
  auto received = std::make_shared<std::atomic<std::int64_t>>(0);
  TcpResponder counting = [received](std::shared_ptr<TcpConnection> connection, dravin::StopToken token) {
    return CountReceivedAsync(std::move(connection), received, std::move(token));
  };
  auto line = std::make_shared<TcpBulkPacer>(kCeilingMbps);
  std::vector<TcpResponderRegistry::Registration> registrations;
  std::vector<std::shared_ptr<TcpBulkDialer>> dialers;
  std::vector<dravin::TaskHandle<void>> runs;
  for (const std::uint32_t key : {70u, 71u}) {
    registrations.push_back(agent.Responders()->RegisterScoped(key, counting));
    auto env = DialerEnv(std::make_shared<CaptureSink>(), kCeilingMbps);
    env->BulkPacer = line;
    dialers.push_back(std::make_shared<TcpBulkDialer>(
        env, BulkSpec(R"({"streams":2,"duration_s":5,"sample_ms":100,"direction":"fwd","tls":false})", key,
                      agent.Port())));
    runs.push_back(Run(dialers.back()));
  }
  ASSERT_TRUE(WaitUntil([&] { return received->load() > 0; }));
  // From half a second in, while both phases send, three whole seconds.
  const auto from = std::chrono::steady_clock::now() + 500ms;
  std::this_thread::sleep_until(from);
  std::int64_t before = received->load();
  for (int second = 1; second <= 3; ++second) {
    std::this_thread::sleep_until(from + std::chrono::seconds(second));
    const std::int64_t now = received->load();
    const double rate = static_cast<double>(now - before);
    before = now;
    EXPECT_NEAR(rate / kPerSecond, 1.0, 0.02) << "second " << second << ": " << rate * 8 / 1e6 << " Mbit/s";
  }
  for (auto& run : runs) EXPECT_NO_THROW(run.Get());
  for (auto& dialer : dialers) {
    // Both phases had their turns on the line.
    const auto bytes = dialer->ByteLog().Store().End();
    EXPECT_GT(bytes, 0);
  }
}

TEST_F(TcpBulkLoopbackTest, AStopEndsTheTransferEarlyAndTheFinalSampleStillComes) {
  LoopbackDataAcceptor agent(testing::AcceptorOptions(true, dravin::TimeProvider::System()));
  const BlockSpec spec =
      BulkSpec(R"({"streams":2,"duration_s":120,"sample_ms":50,"direction":"fwd","tls":true})", 30, agent.Port());
  Listener listener = StartListener(agent, spec, 20.0);
  auto sink = std::make_shared<CaptureSink>();
  auto dialer = std::make_shared<TcpBulkDialer>(DialerEnv(sink, 20.0), spec);
  dravin::StopSource stop;
  auto task = Run(dialer, stop.Token());
  ASSERT_TRUE(WaitUntil([&] { return dialer->ByteLog().Store().End() >= 6; })) << "three samples";
  stop.RequestStop();
  ASSERT_TRUE(task.WaitFor(20s));
  EXPECT_NO_THROW(task.Get());
  EXPECT_TRUE(WaitUntil([&] { return agent.LiveConnections() == 0; }));
  Stop(listener);
  dialer->Flush(IBlock::FlushFinal, 0);
  const Samples samples = ReadSamples(sink->Fragments(), 2);
  ASSERT_GE(samples.Ts.size(), 4u);
  EXPECT_GT(samples.Final(0), 0);
  EXPECT_GT(samples.Final(1), 0);
}

TEST_F(TcpBulkLoopbackTest, TheListenerCutsAPeerThatKeepsSendingAtDurationPlusThreeSeconds) {
  dravin::testing::ManualTimeProvider agentTime;
  LoopbackDataAcceptor agent(testing::AcceptorOptions(false, dravin::TimeProvider::System()));
  const BlockSpec spec =
      BulkSpec(R"({"streams":1,"duration_s":1,"sample_ms":100,"direction":"fwd","tls":false})", 40, agent.Port());
  Listener listener = StartListener(agent, spec, 10.0, MonoClock(agentTime));

  // A far end that sends until it is stopped or its connection breaks.
  auto sender = [&](dravin::StopToken token) {
    auto link = dravin::RunBlocking(pool_.Executor(),
                                    TcpLink::OpenAsync(MakeLinkEnv(MonoClock()), agent.Port(), false, 40, true, token));
    auto stream = std::shared_ptr<TcpDataStream>(link, &link->Stream());
    return dravin::Spawn(link->Executor(), [stream, token] {
      return BulkIo::SendAsync(stream, nullptr, &dravin::TimeProvider::System(), token, 8.0);
    });
  };

  dravin::StopSource stopFirst;
  auto first = sender(stopFirst.Token());
  // Its time limit, and its recorder as the first connection where there is one.
  ASSERT_TRUE(agentTime.WaitForPendingWaits(TcpInfoSupported() ? 2 : 1));
  agentTime.Advance(3999ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent.LiveConnections(), 1u) << "cut before its time";
  EXPECT_FALSE(first.IsDone());
  agentTime.Advance(1ms);
  EXPECT_TRUE(WaitUntil([&] { return agent.LiveConnections() == 0; }));
  ASSERT_TRUE(first.WaitFor(20s)) << "the sender never saw its connection end";
  EXPECT_TRUE(BulkIo::IsTransportFault(first.Error()));
  EXPECT_GT(listener.Env->Counters->Received.load(), 0);

  // The block's stop cuts a connection at once, whatever its time limit.
  dravin::StopSource stopSecond;
  auto second = sender(stopSecond.Token());
  ASSERT_TRUE(WaitUntil([&] { return agent.LiveConnections() == 1; }));
  Stop(listener);
  EXPECT_TRUE(WaitUntil([&] { return agent.LiveConnections() == 0; }));
  ASSERT_TRUE(second.WaitFor(20s));
  EXPECT_TRUE(BulkIo::IsTransportFault(second.Error()));
  EXPECT_EQ(agent.Responders()->Count(), 0u) << "the stopped listener's key is free again";
}

}  // namespace
}  // namespace varnel
