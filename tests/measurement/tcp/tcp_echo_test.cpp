// The TCP echo blocks on loopback: the dialer against the agent acceptor's
// own echo responder, the listener behind the acceptor, under a manual
// clock that the test advances.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <random>
#include <set>

#include "dravin/core/task_handle.hpp"
#include "measurement/tcp/data_link_fixture.hpp"
#include "support/fault_servers.hpp"
#include "support/loopback_tls_server.hpp"
#include "support/manual_time_provider.hpp"
#include "varnel/measurement/model/admission.hpp"
#include "varnel/measurement/model/running_block.hpp"
#include "varnel/measurement/tcp/tcp_echo_dialer.hpp"
#include "varnel/measurement/tcp/tcp_echo_listener.hpp"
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

constexpr std::uint32_t kKey = 41;

BlockSpec EchoSpec(const char* params, std::int32_t port) {
  auto spec = BlockSpec::TryCreate(kind_ids::TcpEcho, boost::json::parse(params).as_object(), kKey, port,
                                   FragmentScope{});
  if (!spec) throw std::runtime_error("bad tcp_echo parameters");
  return *spec;
}

class TcpEchoDialerTest : public ::testing::Test {
 protected:
  ~TcpEchoDialerTest() override {
    if (running_) dravin::RunBlocking(pool_.Executor(), running_->StopAsync());
  }

  void Start(std::shared_ptr<BlockEnv> env, BlockSpec spec) {
    env_ = env;
    dialer_ = std::make_shared<TcpEchoDialer>(env, std::move(spec), jitter_.Source());
    running_ = RunningBlock::Start(dialer_, "echo", pool_.Executor(), time_);
  }

  // Advances the clock once the run is parked in `waits` waits, so that
  // each step is taken from the same place on every run.
  void Step(std::chrono::nanoseconds by, std::size_t waits) {
    ASSERT_TRUE(time_.WaitForPendingWaits(waits));
    time_.Advance(by);
  }

  ManualTimeProvider time_;
  testing::CountingJitter jitter_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<BlockEnv> env_;
  std::shared_ptr<TcpEchoDialer> dialer_;
  dravin::WorkerPool pool_{2};
  std::unique_ptr<RunningBlock> running_;
};

TEST_F(TcpEchoDialerTest, EchoesCompleteRowsAndTcpInfoSamplesAtTheAskedInterval) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    LoopbackDataAcceptor agent(AcceptorOptions(tls, time_));
    auto stats = std::make_shared<testing::EchoResponderStats>();
    agent.Responders()->Register(kKey, testing::MakeEchoResponder(stats));
    sink_->Clear();
    const std::string params = std::string(R"({"rate_hz": 10, "min": 40, "max": 40, "tcp_info_ms": 50, "tls": )") +
                               (tls ? "true" : "false") + "}";
    Start(MakeLinkEnv(testing::ManualMonoClock(time_), {}, sink_), EchoSpec(params.c_str(), agent.Port()));
    ASSERT_TRUE(agent.WaitForRecords(1));
    // Writer and sampler are parked on their timers.
    for (int i = 0; i < 10; ++i) Step(50ms, 2);
    ASSERT_TRUE(WaitUntil([&] { return stats->Messages.load() == 5; }));
    const RowStore& rows = dialer_->Rows().Store();
    ASSERT_TRUE(WaitUntil([&] { return rows.TryGet(4, rows.ColumnIndex("t4")).has_value(); }));

    ASSERT_EQ(dialer_->Flush(IBlock::FlushPeriodic, 0), 1);
    const auto fragments = sink_->Fragments();
    ASSERT_EQ(fragments.size(), 1u);
    const RawStream* msg = fragments[0].Stream("msg");
    const RawStream* info = fragments[0].Stream("tcp_info");
    ASSERT_NE(msg, nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(msg->Count, 5);
    EXPECT_EQ(msg->Column("seq")->Values, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(msg->Column("size")->Values, std::vector<std::int64_t>(5, 40));
    const auto& t1 = msg->Column("t1")->Values;
    for (std::size_t i = 1; i < t1.size(); ++i) EXPECT_EQ(t1[i] - t1[i - 1], 100'000);
    EXPECT_EQ(msg->Column("t4")->Present, std::optional<std::vector<bool>>(std::vector<bool>(5, true)));
    EXPECT_EQ(msg->Column("t2"), nullptr);
    // A sample every 50 ms, the probe's side.
    EXPECT_EQ(info->Count, 10);
    EXPECT_EQ(info->Column("side")->Values, std::vector<std::int64_t>(10, 0));
    const auto& ts = info->Column("ts")->Values;
    for (std::size_t i = 1; i < ts.size(); ++i) EXPECT_EQ(ts[i] - ts[i - 1], 50'000);
    EXPECT_EQ(fragments[0].Kind, "tcp_echo");

    dravin::RunBlocking(pool_.Executor(), running_->StopAsync());
    running_.reset();
  }
}

TEST_F(TcpEchoDialerTest, ReconnectsAfterTheAgentClosesOnceTheBackoffHasPassed) {
  LoopbackDataAcceptor agent(AcceptorOptions(false, time_));
  auto stats = std::make_shared<testing::EchoResponderStats>();
  agent.Responders()->Register(kKey, testing::MakeEchoResponder(stats));
  Start(MakeLinkEnv(testing::ManualMonoClock(time_), {}, sink_), EchoSpec(R"({"tcp_info_ms": 1000})", agent.Port()));
  ASSERT_TRUE(agent.WaitForRecords(1));
  Step(50ms, 2);  // one request at 20 Hz
  ASSERT_TRUE(WaitUntil([&] { return stats->Messages.load() == 1; }));

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    agent.CloseAll();
    // The back-off was reset on connecting: half of 1 s with this jitter.
    ASSERT_TRUE(WaitUntil([&] { return jitter_.Draws->load() == round && time_.PendingWaits() == 1; }));
    time_.Advance(499ms);
    EXPECT_EQ(time_.PendingWaits(), 1u);
    EXPECT_EQ(agent.Records().size(), static_cast<std::size_t>(round));
    time_.Advance(1ms);
    ASSERT_TRUE(agent.WaitForRecords(static_cast<std::size_t>(round) + 1));
  }
  // Sequence numbers go on across connections.
  Step(50ms, 2);
  ASSERT_TRUE(WaitUntil([&] { return stats->Messages.load() == 2; }));
  EXPECT_EQ(dialer_->Rows().Store().End(), 2);
}

TEST_F(TcpEchoDialerTest, FailingAttemptsWaitLongerUpToThirtySecondsAndRecordNothing) {
  // The pin fails on every attempt.
  dravin::testing::LoopbackTlsServer otherKey(
      {.Certificate = dravin::testing::TestPki::Shared().Leaf, .PreHandshakeBytes = 32});
  Start(MakeLinkEnv(testing::ManualMonoClock(time_), {}, sink_), EchoSpec(R"({"tls": true})", otherKey.Port()));
  const std::chrono::milliseconds halves[] = {500ms, 1s, 2s, 4s, 8s, 15s, 15s};
  int attempt = 0;
  for (const auto half : halves) {
    ++attempt;
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(WaitUntil([&] { return jitter_.Draws->load() == attempt && time_.PendingWaits() == 1; }));
    // The server notes the refused handshake on its own thread.
    EXPECT_TRUE(WaitUntil([&] { return otherKey.FailedHandshakes() == static_cast<std::size_t>(attempt); }));
    time_.Advance(half - 1ms);
    EXPECT_EQ(time_.PendingWaits(), 1u) << "the attempt came early";
    time_.Advance(1ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return jitter_.Draws->load() == attempt + 1; }));
  EXPECT_EQ(dialer_->Flush(IBlock::FlushFinal, 0), 0);
  EXPECT_EQ(sink_->Count(), 0u);
}

TEST_F(TcpEchoDialerTest, AnAgentSilentInTheTlsHandshakeCostsOneOpeningLimitAndIsRetried) {
  testing::FaultServer silent(testing::FaultServer::Mode::Silent);
  Start(MakeLinkEnv(testing::ManualMonoClock(time_), {}, sink_), EchoSpec(R"({"tls": true})", silent.Port()));
  testing::ExpectSilentOpeningsCutAndRetried(time_, jitter_, silent);
  EXPECT_EQ(dialer_->Flush(IBlock::FlushFinal, 0), 0);
}

TEST(TcpEchoDialerSizeTest, SizesFollowMinAndMax) {
  std::mt19937 random(7);
  struct Case {
    std::int32_t min, max, low, high;
  };
  const Case cases[] = {{40, 40, 40, 40}, {64, 32, 64, 64}, {16, 20, 16, 20}, {8, 10, 12, 12}};
  for (const Case& c : cases) {
    std::set<std::int32_t> seen;
    for (int i = 0; i < 200; ++i) seen.insert(TcpEchoDialer::DrawSize(c.min, c.max, random));
    EXPECT_EQ(*seen.begin(), c.low) << c.min << ".." << c.max;
    EXPECT_EQ(*seen.rbegin(), c.high) << c.min << ".." << c.max;
  }
}

TEST(TcpEchoDialerFlushTest, EmitsTcpInfoAloneAndNothingWhenEmpty) {
  ManualTimeProvider time;
  auto sink = std::make_shared<CaptureSink>();
  auto env = MakeLinkEnv(testing::ManualMonoClock(time), {}, sink);
  auto dialer = std::make_shared<TcpEchoDialer>(env, EchoSpec("{}", 7444));
  EXPECT_EQ(dialer->Flush(IBlock::FlushPeriodic, 0), 0);

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  ASSERT_TRUE(dialer->TcpInfo().SampleOnce(static_cast<int>(client.native_handle())));
  ASSERT_EQ(dialer->Flush(IBlock::FlushFinal, 0), 1);
  const auto fragment = sink->Fragments().at(0);
  ASSERT_EQ(fragment.Streams.size(), 1u);
  EXPECT_EQ(fragment.Streams[0].Name, "tcp_info");
  EXPECT_EQ(fragment.DurationMs, 0);
  EXPECT_EQ(dialer->Flush(IBlock::FlushFinal, 0), 0);
}

// Refuses every other message of a connection.
class EveryOtherAdmission final : public IAdmission {
 public:
  std::int32_t Admit(const DataSession&, const UdpHeader&, const asio::ip::udp::endpoint&, std::int64_t) override {
    return Deliver;
  }
  bool AdmitMessage(const void* connection, std::int32_t number, std::int64_t) override {
    seen = connection != nullptr && number > 0;
    return (++count % 2) == 1;
  }
  int count = 0;
  bool seen = false;
};

TEST(TcpEchoListenerTest, EchoesValidMessagesAndCountsTheRest) {
  struct Case {
    const char* name;
    bool recording;
    bool admission;
  };
  const Case cases[] = {{"tcp_echo, recording", true, false},
                        {"hold listener, not recording", false, false},
                        {"with admission", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTimeProvider time;
    dravin::WorkerPool pool(2);
    LoopbackDataAcceptor agent(AcceptorOptions(true, time));
    auto agentEnv = MakeLinkEnv(testing::ManualMonoClock(time), {.Knock = false, .Pin = false});
    agentEnv->TcpResponders = agent.Responders();
    auto admission = std::make_shared<EveryOtherAdmission>();
    if (c.admission) agentEnv->Admission = admission;
    // The hold kind's listener is this one, made from a hold spec.
    const BlockSpec spec =
        c.recording ? EchoSpec(R"({"tcp_info_ms": 10})", 7444)
                    : *BlockSpec::TryCreate(kind_ids::Hold, nullptr, kKey, 7444, FragmentScope{});
    auto listener = std::make_shared<TcpEchoListener>(agentEnv, spec, c.recording);
    auto running = RunningBlock::Start(listener, "listener", pool.Executor(), time);
    ASSERT_TRUE(WaitUntil([&] { return agent.Responders()->Find(kKey) != nullptr; }));

    auto link = dravin::RunBlocking(pool.Executor(),
                                    TcpLink::OpenAsync(MakeLinkEnv(testing::ManualMonoClock(time)), agent.Port(), true,
                                                       kKey, true, dravin::StopToken()));
    ASSERT_TRUE(agent.WaitForRecords(1));
    auto exchange = [link]() -> asio::awaitable<std::vector<std::vector<std::uint8_t>>> {
      std::vector<std::vector<std::uint8_t>> messages;
      std::vector<std::uint8_t> request(40);
      TcpWire::WriteStamp(request, 3, 111);
      co_await TcpWire::WriteMessageAsync(link->Stream(), request, dravin::StopToken());
      const std::vector<std::uint8_t> tooShort(8, 0xAB);
      co_await TcpWire::WriteMessageAsync(link->Stream(), tooShort, dravin::StopToken());
      TcpWire::WriteStamp(request, 5, 222);
      co_await TcpWire::WriteMessageAsync(link->Stream(), request, dravin::StopToken());
      TcpWire::WriteStamp(request, -1, 333);  // a number past 2^31 on the probe
      co_await TcpWire::WriteMessageAsync(link->Stream(), request, dravin::StopToken());
      link->Socket().shutdown(asio::ip::tcp::socket::shutdown_send);
      TcpWire::ReadBuffer buffer;
      std::vector<std::uint8_t> payload;
      while (co_await TcpWire::ReadMessageAsync(link->Stream(), buffer, payload, dravin::StopToken())) {
        messages.push_back(payload);
      }
      co_return messages;
    };
    const auto echoes = dravin::Spawn(link->Executor(), exchange).Get();
    const DataPlaneCounters& counters = *agentEnv->Counters;
    EXPECT_EQ(counters.Received.load(), 4);
    EXPECT_EQ(counters.Dropped.load(), 1);
    // Admission lets the first and third valid message through.
    const std::size_t admitted = c.admission ? 2 : 3;
    EXPECT_EQ(counters.Refused.load(), c.admission ? 1 : 0);
    EXPECT_EQ(counters.Sent.load(), static_cast<std::int64_t>(admitted));
    ASSERT_EQ(echoes.size(), admitted);
    std::int32_t seq = 0;
    std::int64_t t1 = 0;
    ASSERT_TRUE(TcpWire::TryReadStamp(echoes[0], seq, t1));
    EXPECT_EQ(echoes[0].size(), 40u);
    EXPECT_EQ(seq, 3);
    EXPECT_EQ(t1, 111);
    if (c.admission) {
      EXPECT_TRUE(admission->seen);
    }

    if (c.recording) {
      RowStore& rows = *listener->Rows();
      EXPECT_TRUE(rows.TryGet(3, rows.ColumnIndex("t2")).has_value());
      EXPECT_TRUE(rows.TryGet(3, rows.ColumnIndex("t3")).has_value());
      EXPECT_EQ(rows.Contains(5), !c.admission);
      EXPECT_EQ(rows.Contains(0xFFFFFFFFLL), true);
      EXPECT_EQ(rows.Columns().size(), 2u);
      EXPECT_NE(listener->TcpInfo(), nullptr);
    } else {
      EXPECT_EQ(listener->Rows(), nullptr);
      EXPECT_EQ(listener->TcpInfo(), nullptr);
      EXPECT_EQ(time.PendingWaits(), 0u) << "a sampler runs without recording";
    }
    EXPECT_EQ(listener->Flush(IBlock::FlushFinal, 0), 0);

    dravin::RunBlocking(pool.Executor(), running->StopAsync());
    EXPECT_EQ(agent.Responders()->Find(kKey), nullptr);
    link->Dispose();
  }
}

TEST(TcpEchoListenerTest, RecordingListenerSamplesTheAgentsSide) {
  ManualTimeProvider time;
  dravin::WorkerPool pool(2);
  LoopbackDataAcceptor agent(AcceptorOptions(false, time));
  auto agentEnv = MakeLinkEnv(testing::ManualMonoClock(time), {.Knock = false, .Pin = false});
  agentEnv->TcpResponders = agent.Responders();
  auto listener = std::make_shared<TcpEchoListener>(agentEnv, EchoSpec(R"({"tcp_info_ms": 10})", 7444), true);
  auto running = RunningBlock::Start(listener, "listener", pool.Executor(), time);
  ASSERT_TRUE(WaitUntil([&] { return agent.Responders()->Find(kKey) != nullptr; }));
  auto link = dravin::RunBlocking(pool.Executor(),
                                  TcpLink::OpenAsync(MakeLinkEnv(testing::ManualMonoClock(time)), agent.Port(), false,
                                                     kKey, true, dravin::StopToken()));
  // The block's run waits on its stop only; the sampler on its timer.
  ASSERT_TRUE(time.WaitForPendingWaits(1));
  for (int i = 0; i < 3; ++i) {
    time.Advance(10ms);
    ASSERT_TRUE(time.WaitForPendingWaits(1));
  }
  const RawStream info = listener->TcpInfo()->Store().TakeNew(false);
  EXPECT_EQ(info.Count, 3);
  EXPECT_EQ(info.Column("side")->Values, std::vector<std::int64_t>(3, 1));
  // Stopping the block ends its connections too.
  dravin::RunBlocking(pool.Executor(), running->StopAsync());
  ASSERT_TRUE(WaitUntil([&] { return agent.LiveConnections() == 0; }));
  link->Dispose();
}

}  // namespace
}  // namespace varnel
