// The multiplexer under load and through a session's end: a flood of
// forged datagrams, and a block that ignores its stop while the session it
// ran in is torn down around it.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dravin/core/errors.hpp"
#include "support/capture_sink.hpp"
#include "support/loopback_udp.hpp"
#include "support/manual_time_provider.hpp"
#include "support/wire_test_util.hpp"
#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/model/block_fault_exception.hpp"
#include "varnel/measurement/model/echo_rows.hpp"
#include "varnel/measurement/model/running_block.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {
namespace {

namespace ip = boost::asio::ip;
using testing::LoopbackUdpMux;
using testing::MakeDatagram;
using testing::TestUdpSocket;
using testing::WaitUntil;

constexpr std::uint64_t kSessionId = 77;

UdpHeader Reply(std::uint32_t key, std::uint64_t session, std::uint32_t seq) {
  UdpHeader h;
  h.Type = UdpWire::TypeEchoReply;
  h.SessionId = session;
  h.Key = static_cast<std::int32_t>(key);
  h.Seq = seq;
  return h;
}

TEST(UdpMuxFloodTest, ForgedDatagramsChangeNoRowAndTheLoopStaysResponsive) {
  constexpr int kForged = 100'000;
  constexpr int kBatch = 250;
  constexpr std::uint32_t kEchoKey = 3;
  constexpr std::uint32_t kOtherKey = 4;
  auto session = std::make_shared<DataSession>(testing::SequentialKey(5), kSessionId);
  LoopbackUdpMux mux(session);

  // Rows waiting for their replies, as an echo dialer has them.
  auto rows = std::make_shared<EchoRows>(*Kinds::Find("udp_echo"), EchoRows::UdpEcho);
  for (int i = 0; i < 16; ++i) rows->Add(64, 1000 + i);
  auto echo = mux.Mux().Handlers().Register(kEchoKey, [rows](UdpDelivery& d) {
    rows->Complete(d.Header.Seq, d.ReceivedUs);
  });
  auto good = std::make_shared<std::atomic<int>>(0);
  auto other = mux.Mux().Handlers().Register(kOtherKey, [good](UdpDelivery&) { ++*good; });

  const DataPlaneKey forger(testing::SequentialKey(200));
  std::vector<std::vector<std::uint8_t>> forged;
  for (std::uint32_t seq = 0; seq < 16; ++seq) {
    auto badTag = MakeDatagram(Reply(kEchoKey, kSessionId, seq), session->Key());
    badTag[50] ^= 0x10;
    forged.push_back(badTag);
    forged.push_back(MakeDatagram(Reply(kEchoKey, kSessionId, seq), forger));
    forged.push_back(MakeDatagram(Reply(kEchoKey, kSessionId + 1, seq), session->Key()));
    forged.push_back(MakeDatagram(Reply(kEchoKey, kSessionId ^ 0x8000000000000000, seq), forger, 1250));
  }
  const auto goodDatagram = MakeDatagram(Reply(kOtherKey, kSessionId, 0), session->Key());

  TestUdpSocket attacker;
  const ip::udp::endpoint target = mux.EndPoint();
  int sent = 0;
  int goodSent = 0;
  while (sent < kForged) {
    for (int i = 0; i < kBatch && sent < kForged; ++i, ++sent) attacker.SendTo(target, forged[sent % forged.size()]);
    // Paced so that the socket buffer never overflows: every datagram is counted.
    ASSERT_TRUE(WaitUntil([&] { return mux.Counters().Received.load() == sent + goodSent; })) << sent;
    if (sent % 10'000 == 0) {
      attacker.SendTo(target, goodDatagram);
      ++goodSent;
      ASSERT_TRUE(WaitUntil([&] { return good->load() == goodSent; })) << "unresponsive after " << sent;
    }
  }

  EXPECT_EQ(mux.Counters().Received.load(), kForged + goodSent);
  EXPECT_EQ(mux.Counters().Dropped.load(), kForged);
  EXPECT_EQ(mux.Counters().Sent.load(), 0);
  EXPECT_EQ(mux.Counters().Refused.load(), 0);
  EXPECT_EQ(good->load(), goodSent);
  const auto all = rows->Take(0, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Count, 16);
  const RawColumn* t4 = all->Column("t4");
  ASSERT_TRUE(t4 && t4->Present);
  EXPECT_EQ(*t4->Present, std::vector<bool>(16, false)) << "no forged reply completed a row";
}

// A dialer that sends every millisecond and never looks at its stop token.
class StubbornDialer final : public BlockBase {
 public:
  StubbornDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec)
      : BlockBase(std::move(env), std::move(spec)), rows(Spec().Kind(), EchoRows::UdpEcho) {}

  boost::asio::awaitable<void> RunAsync(dravin::StopToken) override {
    auto self = SharedFrom(this);
    auto session = Env().CurrentSession ? Env().CurrentSession() : nullptr;
    if (!session) throw BlockFaultException(block_faults::NoDataSession);
    const auto mux = Env().Mux;
    auto registration = mux->Handlers().Register(Spec().Key(), [self](UdpDelivery& d) {
      if (d.Header.Type == UdpWire::TypeEchoReply) self->rows.Complete(d.Header.Seq, d.ReceivedUs);
    });
    const auto peer = PeerEndPoint(Spec().Port());
    std::vector<std::uint8_t> buffer(64);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      UdpHeader header;
      header.Type = UdpWire::TypeEchoRequest;
      header.SessionId = session->Id();
      header.Key = static_cast<std::int32_t>(Spec().Key());
      header.Timestamp = Env().Clock.NowUs();
      header.Seq = rows.Add(64, header.Timestamp);
      UdpWire::Write(buffer, header, session->Key());  // fails once the key is wiped
      mux->Send(peer, buffer);
      ++*attempts;
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  EchoRows rows;
  // Shared, so that the test can watch it after letting go of the block.
  std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);
};

TEST(AbandonedBlockTest, KeepsRunningSafelyWhileItsSessionIsTornDown) {
  dravin::testing::ManualTimeProvider time;  // the stop limit passes only when the test says so
  auto session = std::make_shared<DataSession>(testing::SequentialKey(9), kSessionId);
  LoopbackUdpMux agent(session);
  auto echo = agent.Mux().Handlers().Register(3, [](UdpDelivery& d) { d.Reply(UdpWire::TypeEchoReply); });

  auto pool = std::make_unique<dravin::WorkerPool>(2);
  auto probeMux = std::make_shared<UdpMux>(std::make_shared<SingleSession>(session), nullptr,
                                           MonoClock(), std::make_shared<DataPlaneCounters>(),
                                           dravin::NullNodeLog::Instance(), ip::make_address("127.0.0.1"));
  probeMux->Bind();
  dravin::StopSource muxStop;
  auto muxRun = dravin::Spawn(pool->Executor(), probeMux->RunAsync(muxStop.Token()));
  const auto probeCounters = probeMux->CountersPtr();

  auto env = std::make_shared<BlockEnv>();
  env->Clock = MonoClock(time);
  env->CurrentSession = [session] { return session; };
  env->Mux = probeMux;
  env->PeerAddress = ip::make_address("127.0.0.1");
  auto sink = std::make_shared<testing::CaptureSink>();
  env->Sink = sink;
  auto spec = BlockSpec::TryCreate("udp_echo", nullptr, 3, agent.Mux().BoundPorts().at(0), FragmentScope());
  auto block = std::make_shared<StubbornDialer>(env, *spec);
  auto running = RunningBlock::Start(block, spec->Fingerprint(), pool->Executor(), time);
  const dravin::TaskHandle<void> run = running->Task();
  const auto attempts = block->attempts;

  ASSERT_TRUE(WaitUntil([&] { return probeCounters->Received.load() >= 5; })) << "replies flow";
  auto stop = dravin::Spawn(pool->Executor(), running->StopAsync());
  ASSERT_TRUE(time.WaitForPendingWaits(1));
  time.Advance(RunningBlock::StopLimit);
  ASSERT_TRUE(stop.WaitFor(dravin::testing::kFixtureWait));
  EXPECT_NO_THROW(stop.Get());
  EXPECT_FALSE(run.IsDone()) << "left to itself";

  // The session ends: handle, multiplexer, env, sink and every local owner go.
  running.reset();
  muxStop.RequestStop();
  ASSERT_TRUE(muxRun.WaitFor(dravin::testing::kFixtureWait));
  probeMux->Dispose();
  const std::weak_ptr<UdpMux> weakMux = probeMux;
  const std::weak_ptr<StubbornDialer> weakBlock = block;
  probeMux.reset();
  env.reset();
  sink.reset();
  block.reset();
  spec.reset();

  // The run goes on with what it holds; its sends are no-ops.
  const std::int64_t sentAtTeardown = probeCounters->Sent.load();
  const int attemptsAtTeardown = attempts->load();
  ASSERT_TRUE(WaitUntil([&] { return attempts->load() > attemptsAtTeardown + 10; }));
  EXPECT_EQ(probeCounters->Sent.load(), sentAtTeardown);
  EXPECT_FALSE(weakMux.expired()) << "the run still holds the multiplexer";

  // Wiping the session key ends it: its next tag is refused.
  session->Wipe();
  ASSERT_TRUE(run.WaitFor(dravin::testing::kFixtureWait));
  EXPECT_THROW(run.Get(), dravin::InvalidOperationException);
  pool->Join();
  EXPECT_TRUE(weakBlock.expired());
  EXPECT_TRUE(weakMux.expired());
}

}  // namespace
}  // namespace varnel
