#include "varnel/measurement/tcp/connect_dialer.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/json/object.hpp>

#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "measurement/tcp/data_link_fixture.hpp"
#include "support/fault_servers.hpp"
#include "support/manual_time_provider.hpp"

namespace varnel {
namespace {

using dravin::testing::ManualTimeProvider;
using testing::CaptureSink;
using testing::FaultServer;

struct ConnRow {
  std::int64_t Attempt;
  std::int64_t Ts;
  std::int64_t Outcome;
  std::optional<std::int64_t> TcpUs;
  std::optional<std::int64_t> TlsUs;
};

std::optional<std::int64_t> ValueAt(const RawColumn& column, std::size_t i) {
  if (column.Present && !(*column.Present)[i]) return std::nullopt;
  return column.Values[i];
}

std::vector<ConnRow> RowsOf(const CaptureSink& sink) {
  std::vector<ConnRow> rows;
  for (const auto& fragment : sink.Fragments()) {
    const RawStream* conn = fragment.Stream("conn");
    if (conn == nullptr) continue;
    for (std::size_t i = 0; i < static_cast<std::size_t>(conn->Count); ++i) {
      rows.push_back({*ValueAt(*conn->Column("attempt"), i), *ValueAt(*conn->Column("ts"), i),
                      *ValueAt(*conn->Column("outcome"), i), ValueAt(*conn->Column("tcp_us"), i),
                      ValueAt(*conn->Column("tls_us"), i)});
    }
  }
  return rows;
}

// Takes one connection, reads the knock and the whole first TLS record
// (the ClientHello), then ends its side with a FIN. Nothing it was sent is
// left unread, so the kernel sends no reset after it: the dialer sees a
// bare end of stream in the middle of its handshake.
class HangUpAfterClientHello {
 public:
  HangUpAfterClientHello()
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        thread_([this] { Serve(); }) {}
  ~HangUpAfterClientHello() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Serve() {
    namespace asio = boost::asio;
    boost::system::error_code error;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, error);
    if (error) return;
    // Every read is bounded, so a dialer that never comes cannot hang us.
    const timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::array<std::uint8_t, 32 + 5> head{};
    if (asio::read(socket, asio::buffer(head), error) != head.size()) return;
    const std::size_t recordLength = static_cast<std::size_t>(head[32 + 3] << 8 | head[32 + 4]);
    std::vector<std::uint8_t> record(recordLength);
    if (asio::read(socket, asio::buffer(record), error) != record.size()) return;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, error);
    // Wait for the dialer to go, reading whatever it still sends.
    std::array<std::uint8_t, 512> rest{};
    while (!error) socket.read_some(asio::buffer(rest), error);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A connect dialer on a worker pool whose time and stamps are a manual
// clock: nothing waits for real time but the loopback connections.
class ConnectDialerTest : public ::testing::Test {
 protected:
  ConnectDialerTest()
      : clock_(time_, [this] {
          return std::chrono::duration_cast<std::chrono::microseconds>(time_.MonotonicNow().time_since_epoch())
              .count();
        }) {}

  ~ConnectDialerTest() override {
    stop_.RequestStop();
    if (run_.Valid()) run_.WaitFor(std::chrono::seconds(10));
  }

  void Start(std::uint16_t port, bool tls, std::int64_t perMinute = 6, std::int64_t timeoutMs = 5000,
             testing::LinkSettings settings = {}) {
    env_ = testing::MakeLinkEnv(clock_, settings, sink_);
    boost::json::object params;
    params["per_minute"] = perMinute;
    params["tls"] = tls;
    params["timeout_ms"] = timeoutMs;
    params["port"] = port;
    auto spec = BlockSpec::TryCreate("connect", &params, 9, port, FragmentScope::ForTask(TaskId("conn-task")));
    ASSERT_TRUE(spec);
    block_ = std::make_shared<ConnectDialer>(env_, std::move(*spec));
    run_ = dravin::Spawn(pool_.Executor(), block_->RunAsync(stop_.Token()));
  }

  // Flushes until `count` rows have left, within a bound of real time that
  // only keeps a broken test from hanging.
  std::vector<ConnRow> FlushUntil(std::size_t count) {
    testing::WaitUntil([&] {
      block_->Flush(IBlock::FlushPeriodic, 0);
      return RowsOf(*sink_).size() >= count;
    });
    return RowsOf(*sink_);
  }

  // Stops the block and expects its run to end normally.
  void Stop() {
    stop_.RequestStop();
    ASSERT_TRUE(run_.WaitFor(std::chrono::seconds(10)));
    EXPECT_NO_THROW(run_.Get());
  }

  ManualTimeProvider time_;
  MonoClock clock_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<BlockEnv> env_;
  std::shared_ptr<ConnectDialer> block_;
  dravin::StopSource stop_;
  dravin::TaskHandle<void> run_;
  // The pool goes first: nothing of it outlives the clock or the block.
  dravin::WorkerPool pool_{2};
};

TEST_F(ConnectDialerTest, AConnectedAttemptRecordsItsTimingsAndClosesAtOnce) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "with TLS" : "without TLS");
    sink_->Clear();
    testing::LoopbackDataAcceptor agent(testing::AcceptorOptions(tls, time_));
    Start(agent.Port(), tls);
    const auto rows = FlushUntil(1);
    Stop();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Attempt, 0);
    EXPECT_EQ(rows[0].Outcome, 0);
    EXPECT_TRUE(rows[0].TcpUs);
    EXPECT_EQ(rows[0].TlsUs.has_value(), tls);
    // The knock (and TLS) passed; the attempt sent no hello and went.
    ASSERT_TRUE(agent.WaitForRecords(1));
    EXPECT_NE(agent.Records()[0].Result, testing::DataConnectionRecord::Outcome::KnockRefused);
    EXPECT_NE(agent.Records()[0].Result, testing::DataConnectionRecord::Outcome::TlsFailed);
    EXPECT_NE(agent.Records()[0].Result, testing::DataConnectionRecord::Outcome::Served);

    const auto fragment = sink_->Fragments().front();
    EXPECT_EQ(fragment.Kind, "connect");
    EXPECT_EQ(fragment.Port, agent.Port());
    EXPECT_EQ(fragment.Scope, FragmentScope::ForTask(TaskId("conn-task")));
    stop_ = dravin::StopSource();
  }
}

TEST_F(ConnectDialerTest, FailedAttemptsAreRowsWithoutTimings) {
  // Each far end is made by its case and lives as long as the case.
  struct Case {
    const char* Name;
    std::function<std::uint16_t(std::shared_ptr<void>&)> FarEnd;
    std::int64_t Outcome;
  };
  const Case cases[] = {
      {"a closed port: refused", [](std::shared_ptr<void>&) { return testing::ClosedLoopbackPort(); }, 2},
      {"a reset as soon as the connection is accepted",
       [](std::shared_ptr<void>& keep) {
         auto server = std::make_shared<FaultServer>(FaultServer::Mode::ResetOnAccept);
         keep = server;
         return server->Port();
       },
       2},
      {"an agent whose key is not the pinned one",
       [this](std::shared_ptr<void>& keep) {
         auto options = testing::AcceptorOptions(true, time_);
         options.Certificate = dravin::testing::TestPki::Shared().Leaf;
         auto agent = std::make_shared<testing::LoopbackDataAcceptor>(options);
         keep = agent;
         return agent->Port();
       },
       3},
      {"an end of stream in the middle of the handshake",
       [](std::shared_ptr<void>& keep) {
         auto server = std::make_shared<HangUpAfterClientHello>();
         keep = server;
         return server->Port();
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    sink_->Clear();
    stop_ = dravin::StopSource();
    std::shared_ptr<void> farEnd;
    Start(c.FarEnd(farEnd), true);
    const auto rows = FlushUntil(1);
    Stop();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Attempt, 0);
    EXPECT_EQ(rows[0].Outcome, c.Outcome);
    EXPECT_FALSE(rows[0].TcpUs);
    EXPECT_FALSE(rows[0].TlsUs);
  }
}

TEST_F(ConnectDialerTest, AnUnansweredHandshakeTimesOutAndAttemptsArePacedStartToStart) {
  struct Case {
    const char* Name;
    std::int64_t TimeoutMs;
    // Start of attempt n is n times this: the interval (1 s at 60 a
    // minute) when the attempt is shorter, else the attempt itself.
    std::int64_t StepUs;
  };
  const Case cases[] = {
      {"time-outs shorter than the interval wait for the next slot", 500, 1'000'000},
      {"time-outs longer than the interval follow each other at once", 1500, 1'500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    sink_->Clear();
    stop_ = dravin::StopSource();
    FaultServer silent(FaultServer::Mode::Silent);
    const std::int64_t origin = clock_.NowUs();
    Start(silent.Port(), true, 60, c.TimeoutMs);
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The attempt's time limit; then, for the short one, the pacing wait.
      ASSERT_TRUE(time_.WaitForPendingWaits(1));
      time_.Advance(std::chrono::milliseconds(c.TimeoutMs));
      ASSERT_EQ(FlushUntil(attempt + 1).size(), static_cast<std::size_t>(attempt + 1));
      if (c.StepUs > c.TimeoutMs * 1000) {
        ASSERT_TRUE(time_.WaitForPendingWaits(1));
        time_.Advance(std::chrono::microseconds(c.StepUs - c.TimeoutMs * 1000));
      }
    }
    Stop();
    const auto rows = RowsOf(*sink_);
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].Attempt, static_cast<std::int64_t>(i));
      EXPECT_EQ(rows[i].Outcome, 1);
      EXPECT_EQ(rows[i].Ts - origin, static_cast<std::int64_t>(i) * c.StepUs);
      EXPECT_FALSE(rows[i].TcpUs);
      EXPECT_FALSE(rows[i].TlsUs);
    }
  }
}

TEST_F(ConnectDialerTest, TheBlocksStopDuringAnAttemptEndsTheRunWithoutARow) {
  FaultServer silent(FaultServer::Mode::Silent);
  Start(silent.Port(), true);
  ASSERT_TRUE(silent.WaitForAccepted(1));
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  Stop();
  EXPECT_EQ(block_->Flush(IBlock::FlushFinal, 0), 0);
  EXPECT_EQ(sink_->Count(), 0u);
}

TEST_F(ConnectDialerTest, EachFlushCarriesOnlyTheNewAttempts) {
  testing::LoopbackDataAcceptor agent(testing::AcceptorOptions(false, time_));
  Start(agent.Port(), false, 60);
  ASSERT_EQ(FlushUntil(1).size(), 1u);
  EXPECT_EQ(block_->Flush(IBlock::FlushPeriodic, 0), 0);
  // The next slot, a second later.
  ASSERT_TRUE(agent.WaitForRecords(1));
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(std::chrono::seconds(1));
  const auto rows = FlushUntil(2);
  Stop();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(sink_->Count(), 2u);
  EXPECT_EQ(rows[1].Attempt, 1);
  EXPECT_EQ(rows[1].Ts - rows[0].Ts, 1'000'000);
  EXPECT_EQ(rows[1].Outcome, 0);
  EXPECT_EQ(block_->Flush(IBlock::FlushFinal, 1), 0);
}

TEST(ConnectPacingTest, IntervalInHundredNanosecondUnits) {
  EXPECT_EQ(ConnectDialer::IntervalTicks(6), 100'000'000);
  EXPECT_EQ(ConnectDialer::IntervalTicks(7), 85'714'285);
  EXPECT_EQ(ConnectDialer::IntervalTicks(60), 10'000'000);
}

TEST(IdleListenerTest, WaitsForItsStopAndShipsNothing) {
  dravin::WorkerPool pool(1);
  auto env = std::make_shared<BlockEnv>();
  auto sink = std::make_shared<CaptureSink>();
  env->Sink = sink;
  auto spec = BlockSpec::TryCreate("connect", nullptr, 1, 7444, FragmentScope());
  ASSERT_TRUE(spec);
  auto listener = std::make_shared<IdleListener>(env, std::move(*spec));
  dravin::StopSource stop;
  auto run = dravin::Spawn(pool.Executor(), listener->RunAsync(stop.Token()));
  EXPECT_FALSE(run.WaitFor(std::chrono::milliseconds(20)));
  stop.RequestStop();
  EXPECT_NO_THROW(run.Get());
  EXPECT_EQ(listener->Flush(IBlock::FlushFinal, 0), 0);
  EXPECT_EQ(sink->Count(), 0u);
}

}  // namespace
}  // namespace varnel
