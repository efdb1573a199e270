// The hold dialer on loopback under a manual clock: heartbeats one period
// after connecting, and each event row with its lifetime.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <mutex>

#include "dravin/core/task_handle.hpp"
#include "measurement/tcp/data_link_fixture.hpp"
#include "support/fault_servers.hpp"
#include "support/manual_time_provider.hpp"
#include "varnel/measurement/tcp/hold_dialer.hpp"
#include "varnel/measurement/model/running_block.hpp"
#include "varnel/protocol/kinds.hpp"
#include "varnel/protocol/tcp_wire.hpp"

namespace varnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dravin::testing::ManualTimeProvider;
using testing::AcceptorOptions;
using testing::CaptureSink;
using testing::LoopbackDataAcceptor;
using testing::MakeLinkEnv;
using testing::WaitUntil;

constexpr std::uint32_t kKey = 77;

BlockSpec HoldSpec(std::int32_t port, int heartbeatS = 5) {
  const std::string params = "{\"heartbeat_s\": " + std::to_string(heartbeatS) + "}";
  auto spec =
      BlockSpec::TryCreate(kind_ids::Hold, boost::json::parse(params).as_object(), kKey, port, FragmentScope{});
  if (!spec) throw std::runtime_error("bad hold parameters");
  return *spec;
}

// Reads each 13-byte heartbeat message whole, keeps it, and echoes it twice.
struct DoubleEcho {
  std::mutex Mutex;
  std::vector<std::vector<std::uint8_t>> Heartbeats;

  TcpResponder Responder() {
    return [this](std::shared_ptr<TcpConnection> connection, dravin::StopToken) -> asio::awaitable<void> {
      return Serve(std::move(connection));
    };
  }

  asio::awaitable<void> Serve(std::shared_ptr<TcpConnection> connection) {
    for (;;) {
      std::vector<std::uint8_t> message(13);
      auto [ec, n] = co_await asio::async_read(connection->Stream(), asio::buffer(message),
                                               asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      {
        std::lock_guard lock(Mutex);
        Heartbeats.push_back(message);
      }
      for (int i = 0; i < 2; ++i) {
        auto [writeError, written] = co_await asio::async_write(connection->Stream(), asio::buffer(message),
                                                                asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (writeError) co_return;
      }
    }
  }

  std::size_t Count() {
    std::lock_guard lock(Mutex);
    return Heartbeats.size();
  }
};

asio::awaitable<void> Flood(std::shared_ptr<TcpConnection> connection) {
  std::vector<std::uint8_t> messages(13 * 1000);
  for (std::size_t at = 0; at < messages.size(); at += 13) messages[at] = 12;
  for (;;) {
    auto [ec, n] = co_await asio::async_write(connection->Stream(), asio::buffer(messages),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

// Sends heartbeat-sized messages back as fast as the connection takes
// them, so that the dialer's reader is nearly always between two reads of
// messages already buffered.
TcpResponder FloodResponder() {
  return [](std::shared_ptr<TcpConnection> connection, dravin::StopToken) -> asio::awaitable<void> {
    return Flood(std::move(connection));
  };
}


struct Row {
  std::int64_t Ts;
  std::int64_t Event;
  std::int64_t LifetimeMs;
  friend bool operator==(const Row&, const Row&) = default;
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << "{" << r.Ts << ", " << r.Event << ", " << r.LifetimeMs << "}";
}

class HoldDialerTest : public ::testing::Test {
 protected:
  ~HoldDialerTest() override {
    if (running_) dravin::RunBlocking(pool_.Executor(), running_->StopAsync());
  }

  void Start(std::int32_t port) {
    auto env = MakeLinkEnv(clock_, {}, sink_);
    dialer_ = std::make_shared<HoldDialer>(env, HoldSpec(port), jitter_.Source());
    running_ = RunningBlock::Start(dialer_, "hold", pool_.Executor(), time_);
  }

  std::vector<Row> Rows() {
    const RawStream rows = dialer_->Log().Store().Slice(0, dialer_->Log().Store().End(), false);
    std::vector<Row> out;
    for (std::int32_t i = 0; i < rows.Count; ++i) {
      const auto at = static_cast<std::size_t>(i);
      out.push_back({rows.Column("ts")->Values[at] - start_, rows.Column("event")->Values[at],
                     rows.Column("lifetime_ms")->Values[at]});
    }
    return out;
  }

  bool RowCount(std::int64_t count) {
    return WaitUntil([&] { return dialer_->Log().Store().End() == count; });
  }

  ManualTimeProvider time_;
  MonoClock clock_ = testing::ManualMonoClock(time_);
  const std::int64_t start_ = clock_.NowUs();
  testing::CountingJitter jitter_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<HoldDialer> dialer_;
  dravin::WorkerPool pool_{2};
  std::unique_ptr<RunningBlock> running_;
};

TEST_F(HoldDialerTest, RecordsConnectedMessagesResetAndStopWithTheirLifetimes) {
  LoopbackDataAcceptor agent(AcceptorOptions(true, time_));
  DoubleEcho echo;
  agent.Responders()->Register(kKey, echo.Responder());
  Start(agent.Port());
  ASSERT_TRUE(agent.WaitForRecords(1));
  ASSERT_TRUE(RowCount(1));
  EXPECT_EQ(agent.Records()[0].Result, testing::DataConnectionRecord::Outcome::Served);

  // Nothing is sent before one period has passed.
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(4999ms);
  EXPECT_EQ(echo.Count(), 0u);
  time_.Advance(1ms);
  ASSERT_TRUE(RowCount(3));  // each heartbeat comes back twice
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(5s);
  ASSERT_TRUE(RowCount(5));
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(2s);

  // The agent ends the connection at 12 s.
  agent.CloseAll();
  ASSERT_TRUE(RowCount(6));
  ASSERT_TRUE(WaitUntil([&] { return jitter_.Draws->load() == 1 && time_.PendingWaits() == 1; }));
  time_.Advance(500ms);  // the back-off after a connection that was up
  ASSERT_TRUE(RowCount(7));
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(3s);
  dravin::RunBlocking(pool_.Executor(), running_->StopAsync());
  running_.reset();

  const std::vector<Row> expected = {
      {0, HoldDialer::EventConnected, 0},          {5'000'000, HoldDialer::EventMessage, 5000},
      {5'000'000, HoldDialer::EventMessage, 5000}, {10'000'000, HoldDialer::EventMessage, 10000},
      {10'000'000, HoldDialer::EventMessage, 10000}, {12'000'000, HoldDialer::EventReset, 12000},
      {12'500'000, HoldDialer::EventConnected, 0}, {15'500'000, HoldDialer::EventStopped, 3000},
  };
  EXPECT_EQ(Rows(), expected);

  // Heartbeats: a one-byte length of 12, then the number (from 0 on each
  // connection) and the send stamp.
  ASSERT_EQ(echo.Count(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& message = echo.Heartbeats[i];
    EXPECT_EQ(message[0], 12);
    std::int32_t number = 0;
    std::int64_t stamp = 0;
    ASSERT_TRUE(TcpWire::TryReadStamp(std::span(message).subspan(1), number, stamp));
    EXPECT_EQ(number, static_cast<std::int32_t>(i));
    EXPECT_EQ(stamp - start_, 5'000'000 * static_cast<std::int64_t>(i + 1));
  }

  ASSERT_EQ(dialer_->Flush(IBlock::FlushPeriodic, 0), 1);
  const auto fragment = sink_->Fragments().at(0);
  EXPECT_EQ(fragment.Kind, "hold");
  EXPECT_EQ(fragment.Streams.at(0).Count, 8);
  EXPECT_EQ(fragment.DurationMs, 15500);
  EXPECT_EQ(dialer_->Flush(IBlock::FlushPeriodic, 0), 0);
}

TEST_F(HoldDialerTest, ARefusedAgentLeavesNoRowsAndTheWaitsGrow) {
  Start(testing::ClosedLoopbackPort());
  const std::chrono::milliseconds halves[] = {500ms, 1s, 2s, 4s, 8s, 15s, 15s};
  int attempt = 0;
  for (const auto half : halves) {
    ++attempt;
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(WaitUntil([&] { return jitter_.Draws->load() == attempt && time_.PendingWaits() == 1; }));
    time_.Advance(half - 1ms);
    EXPECT_EQ(jitter_.Draws->load(), attempt) << "the attempt came early";
    time_.Advance(1ms);
  }
  dravin::RunBlocking(pool_.Executor(), running_->StopAsync());
  running_.reset();
  EXPECT_EQ(dialer_->Log().Store().End(), 0);
  EXPECT_EQ(dialer_->Flush(IBlock::FlushPeriodic, 0), 0);
}

TEST_F(HoldDialerTest, AnAgentSilentInTheTlsHandshakeCostsOneOpeningLimitAndIsRetried) {
  testing::FaultServer silent(testing::FaultServer::Mode::Silent);
  Start(silent.Port());
  testing::ExpectSilentOpeningsCutAndRetried(time_, jitter_, silent);
  // Never connected: no row of any kind.
  EXPECT_EQ(dialer_->Log().Store().End(), 0);
}

TEST(HoldDialerStopTest, AStopBetweenTwoReadsStillRecordsTheStop) {
  // Under a flood of echoes the stop nearly always finds the reader between
  // two messages, where its loop ends without a failure; a stop mid-read
  // fails the read instead. Either way the row is event 3.
  ManualTimeProvider time;
  dravin::WorkerPool pool(2);
  LoopbackDataAcceptor agent(AcceptorOptions(true, time));
  agent.Responders()->Register(kKey, FloodResponder());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto dialer = std::make_shared<HoldDialer>(MakeLinkEnv(testing::ManualMonoClock(time)), HoldSpec(agent.Port()));
    auto running = RunningBlock::Start(dialer, "hold", pool.Executor(), time);
    RowStore& store = dialer->Log().Store();
    ASSERT_TRUE(WaitUntil([&] { return store.End() > 200; })) << "no flood of echoes";
    dravin::RunBlocking(pool.Executor(), running->StopAsync());
    const RawStream last = store.Slice(store.End() - 1, store.End(), false);
    ASSERT_EQ(last.Count, 1);
    EXPECT_EQ(last.Column("event")->Values[0], HoldDialer::EventStopped);
    agent.CloseAll();
  }
}

TEST_F(HoldDialerTest, AResetConnectionRecordsAResetToo) {
  LoopbackDataAcceptor agent(AcceptorOptions(true, time_));
  DoubleEcho echo;
  agent.Responders()->Register(kKey, echo.Responder());
  Start(agent.Port());
  ASSERT_TRUE(agent.WaitForRecords(1));
  ASSERT_TRUE(RowCount(1));
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(1s);
  agent.AbortAll();
  ASSERT_TRUE(RowCount(2));
  EXPECT_EQ(Rows()[1], (Row{1'000'000, HoldDialer::EventReset, 1000}));
}

}  // namespace
}  // namespace varnel
