// The udp_train blocks: capacity rules, a whole train between real blocks on
// loopback, the final flush's fragments, the listener's wait for its peer
// under a manual clock, and its pacing under a clock that barely moves.

#include <gtest/gtest.h>

#include <atomic>

#include "dravin/core/errors.hpp"
#include "measurement/network_namespace.hpp"
#include "support/capture_sink.hpp"
#include "support/udp_block_fixture.hpp"
#include "varnel/measurement/model/block_fault_exception.hpp"
#include "varnel/measurement/udp/udp_train_blocks.hpp"
#include "varnel/protocol/udp_wire.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::ColumnNames;
using testing::ColumnOf;
using testing::LoopbackUdpMux;
using testing::MakeDatagram;
using testing::NamespaceThread;
using testing::NetworkNamespace;
using testing::ManualMonoClock;
using testing::TestUdpSocket;
using testing::UdpPair;
using testing::WaitUntil;

// The message of the BlockFaultException the run ended with, or why not.
std::string FaultOf(const RunningBlock& run) {
  const auto error = run.Task().Error();
  if (!error) return "no failure";
  try {
    std::rethrow_exception(error);
  } catch (const BlockFaultException& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("another failure: ") + e.what();
  }
}

TEST(UdpTrainBlocks, CapacityRules) {
  struct Case {
    double Mbps;
    std::int64_t Size;
    std::int64_t DurationS;
    std::int64_t MaxPps;
    std::int64_t Dialer;
    std::int32_t Listener;
  };
  for (const Case c : {
           Case{10, 1250, 10, 20000, 12'500, 12'500},
           Case{100, 1250, 10, 20000, 125'000, 125'000},
           // The packet-rate ceiling bounds the dialer; the listener's cap is its own.
           Case{1000, 1250, 120, 20000, 3'600'000, 4'000'000},
           Case{1000, 1250, 10, 20000, 300'000, 1'250'000},
           Case{0.1, 1400, 1, 20000, 1024, 1024},
           // A duration below 1 counts as 1 on the dialer, as it stands on the listener.
           Case{10, 1250, 0, 20000, 1250, 1024},
           Case{1000, 200, 120, std::int64_t{1} << 60, 93'750'000, 4'000'000},
       }) {
    SCOPED_TRACE(std::to_string(c.Mbps) + " Mbit/s, " + std::to_string(c.Size) + " B, " +
                 std::to_string(c.DurationS) + " s");
    EXPECT_EQ(TrainDialer::CapacityFor(c.Mbps, c.Size, c.DurationS, c.MaxPps), c.Dialer);
    EXPECT_EQ(TrainListener::RowsFor(c.Mbps, c.Size, c.DurationS), c.Listener);
  }
}

TEST(UdpTrainBlocks, TrainOnLoopbackArrivesWholeAndLeavesWithItsStep) {
  UdpPair pair(LoopbackUdpMux::Options{.LearnPeer = true});
  // 1250 packets a second for 2 s: the receive buffer holds the whole
  // train, so a loaded machine delays it but loses nothing.
  const boost::json::object params{{"mbps", 2.0}, {"size", 200}, {"duration_s", 2}};
  auto probeEnv = pair.ProbeEnv(MonoClock());
  probeEnv->Sink = pair.Sink;
  const BlockSpec spec = pair.Spec("udp_train", params, true);
  auto dialer = std::make_shared<TrainDialer>(probeEnv, spec);
  auto listener = std::make_shared<TrainListener>(pair.AgentEnv(MonoClock()), pair.Spec("udp_train", params, false));

  auto agentRun = pair.Start(listener);
  // The hellos are the listener's only way to learn the probe: sent before
  // its handler is in place, they are dropped.
  ASSERT_TRUE(WaitUntil([&] { return pair.Agent.Mux().Handlers().Contains(UdpPair::Key); }));
  auto probeRun = pair.Start(dialer);
  ASSERT_TRUE(agentRun->Task().WaitFor(30s));
  EXPECT_EQ(FaultOf(*agentRun), "no failure");
  const std::int64_t sent = listener->SentCount();
  EXPECT_GE(sent, 2000);
  EXPECT_LE(sent, 2500);
  // Wait for the rows themselves: a datagram is counted before its handler
  // runs.
  ASSERT_TRUE(WaitUntil([&] { return dialer->Packets().Slice(0, sent, false).Count == sent; }));
  EXPECT_EQ(pair.Probe.Counters().Received.load(), sent);
  pair.Stop(*probeRun);
  pair.Stop(*agentRun);
  // The hellos were taken by the listener's handler, not dropped.
  EXPECT_EQ(pair.Agent.Counters().Received.load(), TrainDialer::HelloCount);
  EXPECT_EQ(pair.Agent.Counters().Dropped.load(), 0);
  EXPECT_EQ(pair.Agent.Mux().Handlers().Size(), 0u);
  EXPECT_EQ(pair.Probe.Mux().Handlers().Size(), 0u);

  ASSERT_EQ(dialer->Flush(IBlock::FlushFinal, sent), 1);
  const auto fragments = pair.Sink->Fragments();
  ASSERT_EQ(fragments.size(), 1u);
  const auto& fragment = fragments[0];
  EXPECT_EQ(fragment.Kind, "udp_train");
  EXPECT_EQ(fragment.Scope, spec.Scope());
  EXPECT_EQ(fragment.Port, spec.Port());
  boost::json::object expectedParams = spec.Params().Map();
  expectedParams["_seq_from"] = 0;
  expectedParams["_seq_to"] = sent;
  EXPECT_EQ(fragment.Params, expectedParams);
  EXPECT_EQ(fragment.DurationMs, (dialer->EndUs() - dialer->StartUs()) / 1000);
  EXPECT_NEAR(static_cast<double>(fragment.StartUnixMs), static_cast<double>(probeEnv->Clock.ToUnixMs(dialer->StartUs())),
              2.0);

  ASSERT_EQ(fragment.Streams.size(), 2u);
  const RawStream& pkt = fragment.Streams[0];
  EXPECT_EQ(pkt.Name, "pkt");
  EXPECT_EQ(ColumnNames(pkt), (std::vector<std::string>{"seq", "t_recv"}));
  ASSERT_EQ(pkt.Count, sent);
  const auto& tRecv = ColumnOf(pkt, "t_recv");
  for (std::int64_t i = 0; i < sent; ++i) {
    ASSERT_EQ(ColumnOf(pkt, "seq").Values[i], i);
    ASSERT_TRUE((*tRecv.Present)[i]) << "packet " << i;
  }
  const RawStream& step = fragment.Streams[1];
  EXPECT_EQ(step.Name, "step");
  EXPECT_EQ(step.Count, 1);
  EXPECT_EQ(ColumnOf(step, "index").Values, std::vector<std::int64_t>{0});
  EXPECT_EQ(ColumnOf(step, "mbps").Values, std::vector<std::int64_t>{2});
  EXPECT_EQ(ColumnOf(step, "start_ts").Values, std::vector<std::int64_t>{dialer->StartUs()});
  EXPECT_EQ(ColumnOf(step, "end_ts").Values, std::vector<std::int64_t>{dialer->EndUs()});

  // The agent's rows: every packet sent, in order of its send stamp.
  RowStore& rows = listener->Rows();
  const auto size = rows.ColumnIndex("size");
  const auto tSend = rows.ColumnIndex("t_send");
  for (std::int64_t i = 0; i < sent; ++i) {
    ASSERT_EQ(rows.TryGet(i, size), 200) << "packet " << i;
    if (i > 0) {
      ASSERT_LE(*rows.TryGet(i - 1, tSend), *rows.TryGet(i, tSend)) << "packet " << i;
    }
  }
}

TEST(UdpTrainBlocks, FinalFlushSplitsIntoFragmentsUpToTheCapacity) {
  UdpPair pair;
  TestUdpSocket agent;
  // 125000 packets of capacity.
  const boost::json::object params{{"mbps", 100.0}, {"size", 1250}, {"duration_s", 10}};
  auto env = pair.ProbeEnv(MonoClock());
  env->Sink = pair.Sink;
  auto spec = BlockSpec::TryCreate("udp_train", &params, UdpPair::Key, agent.EndPoint().port(),
                                   FragmentScope::ForPhase(TestId("t-18"), 1));
  ASSERT_TRUE(spec);
  auto dialer = std::make_shared<TrainDialer>(env, *spec);
  ASSERT_EQ(dialer->Capacity(), 125'000);
  auto run = pair.Start(dialer);

  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    const auto hello = agent.Receive();
    ASSERT_TRUE(hello);
    UdpHeader header;
    ASSERT_EQ(hello->size(), 64u);
    ASSERT_TRUE(UdpWire::TryParse(*hello, header));
    EXPECT_TRUE(UdpWire::Verify(*hello, pair.ProbeSession->Key()));
    EXPECT_EQ(header.Type, UdpWire::TypeTrain);
    EXPECT_EQ(header.Key, static_cast<std::int32_t>(UdpPair::Key));
    EXPECT_EQ(header.Seq, seq);
  }

  const auto send = [&](std::uint8_t type, std::uint32_t seq) {
    const UdpHeader header{type, pair.ProbeSession->Id(), static_cast<std::int32_t>(UdpPair::Key), seq, 1};
    agent.SendTo(pair.Probe.EndPoint(), MakeDatagram(header, pair.ProbeSession->Key(), 1250));
  };
  const std::vector<std::uint32_t> arrived = {39'999, 40'000, 79'999, 80'000, 99'999, 100'000, 124'999, 125'000};
  for (const std::uint32_t seq : arrived) send(UdpWire::TypeTrain, seq);
  send(UdpWire::TypeEchoRequest, 5);
  ASSERT_TRUE(WaitUntil([&] { return pair.Probe.Counters().Received.load() == 9; }));
  const std::int64_t firstArrival = pair.ProbeClock.NowUs();
  pair.Time.Advance(5ms);
  send(UdpWire::TypeTrain, 40'000);
  // Handled in order: once this one has its row, so has everything before.
  send(UdpWire::TypeTrain, 124'998);
  ASSERT_TRUE(WaitUntil([&] { return dialer->Packets().Contains(124'998); }));
  pair.Stop(*run);

  const RowStore& packets = dialer->Packets();
  const auto tRecv = packets.TryGet(40'000, packets.ColumnIndex("t_recv"));
  ASSERT_TRUE(tRecv);
  EXPECT_EQ(*tRecv, firstArrival);
  EXPECT_TRUE(packets.Contains(124'999));
  EXPECT_FALSE(packets.Contains(125'000));
  EXPECT_FALSE(packets.Contains(5));

  EXPECT_EQ(dialer->Flush(IBlock::FlushPeriodic, 100'000), 0);
  EXPECT_EQ(pair.Sink->Count(), 0u);
  EXPECT_EQ(dialer->Steps().End(), 0);

  struct Range {
    std::int64_t From;
    std::int64_t To;
    std::vector<std::int64_t> Seqs;
  };
  struct Case {
    std::int64_t Sent;
    std::vector<Range> Fragments;
  };
  const std::vector<Case> cases = {
      {100'000, {{0, 40'000, {39'999}}, {40'000, 80'000, {40'000, 79'999}}, {80'000, 100'000, {80'000, 99'999}}}},
      // More sent than the capacity: the fragments stop at the capacity.
      {200'000,
       {{0, 40'000, {39'999}},
        {40'000, 80'000, {40'000, 79'999}},
        {80'000, 120'000, {80'000, 99'999, 100'000}},
        {120'000, 125'000, {124'998, 124'999}}}},
      // Nothing sent, or a count below zero: one empty fragment with the step.
      {0, {{0, 0, {}}}},
      {-5, {{0, 0, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sent " + std::to_string(c.Sent));
    pair.Sink->Clear();
    ASSERT_EQ(dialer->Flush(IBlock::FlushFinal, c.Sent), static_cast<std::int32_t>(c.Fragments.size()));
    const auto fragments = pair.Sink->Fragments();
    ASSERT_EQ(fragments.size(), c.Fragments.size());
    for (std::size_t f = 0; f < fragments.size(); ++f) {
      const auto& fragment = fragments[f];
      const Range& range = c.Fragments[f];
      EXPECT_EQ(fragment.Params.at("_seq_from"), range.From);
      EXPECT_EQ(fragment.Params.at("_seq_to"), range.To);
      EXPECT_EQ(fragment.Params.at("mbps"), spec->Params().Map().at("mbps"));
      ASSERT_EQ(fragment.Streams.size(), f == 0 ? 2u : 1u) << "fragment " << f;
      EXPECT_EQ(ColumnOf(fragment.Streams[0], "seq").Values, range.Seqs) << "fragment " << f;
      if (f == 0) {
        const RawStream& step = fragment.Streams[1];
        EXPECT_EQ(step.Count, 1);
        EXPECT_EQ(ColumnOf(step, "mbps").Values, std::vector<std::int64_t>{100});
        EXPECT_EQ(ColumnOf(step, "start_ts").Values, std::vector<std::int64_t>{dialer->StartUs()});
        EXPECT_EQ(ColumnOf(step, "end_ts").Values, std::vector<std::int64_t>{dialer->EndUs()});
      }
    }
  }

  // The step's rate is truncated to whole Mbit/s.
  const boost::json::object slow{{"mbps", 0.5}};
  auto slowDialer = std::make_shared<TrainDialer>(env, pair.Spec("udp_train", slow, true));
  pair.Sink->Clear();
  ASSERT_EQ(slowDialer->Flush(IBlock::FlushFinal, 0), 1);
  EXPECT_EQ(ColumnOf(pair.Sink->Fragments()[0].Streams[1], "mbps").Values, std::vector<std::int64_t>{0});
}

// What reaches the dialer under its key and session but is not one of this
// train's packets: its own hellos reflected back, datagrams of another size
// (64-byte ones scattered over the ring, as a peer that picks the numbers
// would send), and a packet one byte short or long. None counts, and the
// memory of the phase follows the packets that did arrive.
TEST(UdpTrainBlocks, DialerCountsOnlyPacketsOfItsTrainsSizeAndHoldsMemoryForThem) {
  constexpr std::int64_t kScattered = 46;
  UdpPair pair;
  TestUdpSocket agent;
  // The largest train within the default limits: capacity 3.6 million.
  const boost::json::object params{{"mbps", 1000.0}, {"size", 1250}, {"duration_s", 120}};
  auto env = pair.ProbeEnv();
  auto spec = BlockSpec::TryCreate("udp_train", &params, UdpPair::Key, agent.EndPoint().port(),
                                   FragmentScope::ForPhase(TestId("t-18"), 1));
  ASSERT_TRUE(spec);
  auto dialer = std::make_shared<TrainDialer>(env, *spec);
  ASSERT_EQ(dialer->Capacity(), 3'600'000);
  const std::size_t empty = dialer->Packets().AllocatedBytes();
  auto run = pair.Start(dialer);

  for (int i = 0; i < TrainDialer::HelloCount; ++i) {
    const auto hello = agent.Receive();
    ASSERT_TRUE(hello);
    agent.SendTo(pair.Probe.EndPoint(), *hello);
  }
  const auto send = [&](std::uint32_t seq, std::size_t size) {
    const UdpHeader header{UdpWire::TypeTrain, pair.ProbeSession->Id(), static_cast<std::int32_t>(UdpPair::Key), seq,
                           1};
    agent.SendTo(pair.Probe.EndPoint(), MakeDatagram(header, pair.ProbeSession->Key(), size));
  };
  for (std::uint32_t i = 0; i < kScattered; ++i) send(i * 65536 + 11, 64);
  send(20, 1249);
  send(21, 1251);
  // Handled in order: once the first packet of the train has its row, all
  // of the above have been handled.
  send(12, 1250);
  ASSERT_TRUE(WaitUntil([&] { return dialer->Packets().Contains(12); }));
  const std::size_t afterFirst = dialer->Packets().AllocatedBytes();
  for (std::uint32_t i = 1; i < kScattered; ++i) send(i * 65536 + 12, 1250);
  ASSERT_TRUE(WaitUntil([&] { return dialer->Packets().Contains((kScattered - 1) * 65536 + 12); }));
  pair.Stop(*run);

  const RowStore& packets = dialer->Packets();
  const RawStream all = packets.Slice(0, dialer->Capacity(), true);
  std::vector<std::int64_t> expected;
  for (std::int64_t i = 0; i < kScattered; ++i) expected.push_back(i * 65536 + 12);
  EXPECT_EQ(ColumnOf(all, "seq").Values, expected) << "the hellos, the 64-byte datagrams and the odd sizes count not";
  // Memory of the phase: what 46 packets need, whatever numbers they carry.
  // A page of slot number, t_recv and its presence flag per row.
  const std::size_t page = RowStore::PageRows * (sizeof(std::int64_t) * 2 + 1);
  EXPECT_EQ(afterFirst - empty, page) << "one page, for the one packet of the train";
  EXPECT_EQ(packets.AllocatedBytes() - empty, kScattered * page);
  EXPECT_LE(packets.AllocatedBytes(), std::size_t{1} << 20) << "under 1 MiB for 46 packets";
}

TEST(UdpTrainBlocks, DialerStoppedBeforeItsRunSendsNoHelloAndAnEarlyFlushShipsAPhaseOfNoLength) {
  UdpPair pair;
  TestUdpSocket agent;
  auto env = pair.ProbeEnv();
  env->Sink = pair.Sink;
  auto spec = BlockSpec::TryCreate("udp_train", static_cast<const boost::json::object*>(nullptr), UdpPair::Key,
                                   agent.EndPoint().port(), FragmentScope::ForPhase(TestId("t-18"), 1));
  ASSERT_TRUE(spec);

  // A flush before any run: start and end are now, the duration 0.
  pair.Time.Advance(10s);
  auto early = std::make_shared<TrainDialer>(env, *spec);
  ASSERT_EQ(early->Flush(IBlock::FlushFinal, 0), 1);
  const auto fragment = pair.Sink->Fragments().at(0);
  const std::int64_t now = pair.ProbeClock.NowUs();
  EXPECT_EQ(fragment.StartUnixMs, pair.ProbeClock.ToUnixMs(now));
  EXPECT_EQ(fragment.DurationMs, 0);
  EXPECT_EQ(ColumnOf(fragment.Streams.at(1), "start_ts").Values, std::vector<std::int64_t>{now});
  EXPECT_EQ(ColumnOf(fragment.Streams.at(1), "end_ts").Values, std::vector<std::int64_t>{now});

  // A run whose stop came first.
  auto stopped = std::make_shared<TrainDialer>(env, *spec);
  dravin::StopSource stop;
  stop.RequestStop();
  dravin::RunBlocking(pair.Pool.Executor(), stopped->RunAsync(stop.Token()));
  EXPECT_EQ(pair.Probe.Counters().Sent.load(), 0);
  EXPECT_FALSE(agent.Receive(100ms)) << "a hello went out";
  EXPECT_FALSE(pair.Probe.Mux().Handlers().Contains(UdpPair::Key));
}

// A path slower than the send rate: the agent's socket sends through a veth
// end shaped to 1 Mbit/s whose queue holds more than the send buffer, so the
// buffer fills and stays full. The sender must still end at its stop and at
// its end, and a reply that finds no room must not hold the receive loop.
// The bounds are generous: a sender that finishes its burst first needs
// seconds.
TEST(UdpTrainBlocks, AFullSendBufferHoldsNeitherTheTrainSenderNorTheReceiveLoop) {
  std::string refusal;
  auto ns = NetworkNamespace::Create(refusal);
  if (!ns) GTEST_SKIP() << "network namespaces are refused on this machine: " << refusal;
  // 10.9.0.3 is the far end's fixed neighbour entry: the datagrams leave
  // through the shaped veth and die at its peer, inside the namespace.
  for (const char* command : {"link set lo up", "link add va type veth peer name vb",
                              "link set vb address 02:00:00:00:00:02", "addr add 10.9.0.1/24 dev va",
                              "link set va up", "link set vb up",
                              "neigh add 10.9.0.3 lladdr 02:00:00:00:00:02 dev va"}) {
    const auto error = ns->Ip(command);
    ASSERT_FALSE(error) << *error;
  }
  if (const auto error = ns->Tc("qdisc add dev va root tbf rate 1mbit burst 32kbit limit 64mb")) {
    GTEST_SKIP() << "shaping is refused on this machine: " << *error;
  }
  NamespaceThread inside(*ns, false);
  if (inside.Refused()) GTEST_SKIP() << "entering a network namespace is refused: " << *inside.Refused();

  dravin::testing::ManualTimeProvider time;  // the stop limit never passes: a stop waits for the run
  dravin::WorkerPool pool(2);
  auto session = testing::MakeSession();
  const boost::asio::ip::udp::endpoint far(boost::asio::ip::make_address("10.9.0.3"), 5000);
  session->SetPeerEndPoint(far);
  std::shared_ptr<UdpMux> mux;
  const auto bound = inside.Run([&] {
    mux = std::make_shared<UdpMux>(std::make_shared<SingleSession>(session), nullptr, MonoClock(),
                                   std::make_shared<DataPlaneCounters>(), dravin::NullNodeLog::Instance(),
                                   boost::asio::ip::make_address("0.0.0.0"));
    mux->Bind();
  });
  ASSERT_FALSE(bound) << *bound;
  auto env = std::make_shared<BlockEnv>();
  env->Mux = mux;
  env->CurrentSession = [session] { return session; };
  env->PeerAddress = far.address();
  // 100000 packets a second, bursts of 5000.
  const auto listenerFor = [&](std::int64_t durationS) {
    const boost::json::object params{{"mbps", 1000.0}, {"size", 1250}, {"duration_s", durationS}};
    auto spec = BlockSpec::TryCreate("udp_train", &params, UdpPair::Key, far.port(), FragmentScope{});
    if (!spec) throw std::invalid_argument("the test's parameters do not resolve");
    return std::make_shared<TrainListener>(env, *spec);
  };
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

  // Stopped while the buffer is full.
  auto stopped = listenerFor(60);
  auto run = RunningBlock::Start(stopped, "test", pool.Executor(), time);
  ASSERT_TRUE(WaitUntil([&] { return mux->LocalDrops() > 0; })) << "the send buffer never filled";
  const auto stopAt = Clock::now();
  dravin::RunBlocking(pool.Executor(), run->StopAsync());
  const auto stopTook = Clock::now() - stopAt;
  EXPECT_LT(stopTook, 500ms) << "the stop took " << ms(stopTook) << " ms";
  EXPECT_LT(stopped->SentCount(), 60 * 100000);

  // A train of 1 s that ends on its own, the buffer still full.
  auto timed = listenerFor(1);
  const auto startedAt = Clock::now();
  auto timedRun = RunningBlock::Start(timed, "test", pool.Executor(), time);
  ASSERT_TRUE(timedRun->Task().WaitFor(30s));
  const auto trainTook = Clock::now() - startedAt;
  EXPECT_LT(trainTook, 1500ms) << "the 1 s train took " << ms(trainTook) << " ms";
  EXPECT_EQ(FaultOf(*timedRun), "no failure");

  // Replies from the receive loop into the full buffer: each is lost at
  // once rather than waited for. A 64-byte reply still fits in the room
  // that a train packet found too small, and the shaped line frees a packet's
  // room every 10 ms, so a few replies go out; the count asks only that the
  // buffer stayed full for most of them.
  constexpr int kReplies = 200;
  auto registration = mux->Handlers().Register(UdpPair::Key + 1, [](UdpDelivery& d) { d.Reply(UdpWire::TypeEchoReply); });
  const UdpHeader request{UdpWire::TypeEchoRequest, session->Id(), static_cast<std::int32_t>(UdpPair::Key + 1), 0, 1};
  const std::int64_t dropsBefore = mux->LocalDrops();
  const auto repliesAt = Clock::now();
  for (int i = 0; i < kReplies; ++i) {
    auto datagram = MakeDatagram(request, session->Key(), 64);
    mux->Dispatch(0, datagram, datagram.size(), far, 0);
  }
  const auto repliesTook = Clock::now() - repliesAt;
  EXPECT_GE(mux->LocalDrops() - dropsBefore, kReplies / 2) << "the buffer drained meanwhile: this shows nothing";
  EXPECT_LT(repliesTook, 200ms) << kReplies << " replies held the loop " << ms(repliesTook) << " ms";
  timedRun.reset();
  run.reset();
  mux->Dispose();
  pool.Join();
}

TEST(UdpTrainBlocks, ListenerThatNeverLearnsItsPeerFailsAfterFiveSeconds) {
  UdpPair pair;  // the agent's session never gets the probe's end point
  auto listener = std::make_shared<TrainListener>(pair.AgentEnv(ManualMonoClock(pair.Time)),
                                                  pair.Spec("udp_train", {}, false));
  auto run = pair.Start(listener);
  // It looks at 0, 50, ... 4950 ms and waits after each look.
  for (int look = 0; look < 100; ++look) {
    ASSERT_TRUE(pair.Time.WaitForPendingWaits(1)) << "look " << look;
    ASSERT_FALSE(run->Task().IsDone()) << "look " << look;
    EXPECT_TRUE(pair.Agent.Mux().Handlers().Contains(UdpPair::Key));
    pair.Time.Advance(TrainListener::PeerPoll);
  }
  ASSERT_TRUE(run->Task().WaitFor(dravin::testing::kFixtureWait));
  EXPECT_EQ(FaultOf(*run), "the peer's address is unknown");
  EXPECT_EQ(pair.Agent.Counters().Sent.load(), 0);
  EXPECT_EQ(listener->SentCount(), 0);
  EXPECT_FALSE(pair.Agent.Mux().Handlers().Contains(UdpPair::Key));
  pair.Stop(*run);
}

TEST(UdpTrainBlocks, ListenerUnderAStalledClockCatchesUpInBurstsOfItsLimit) {
  UdpPair pair;
  TestUdpSocket probe;
  pair.AgentSession->SetPeerEndPoint(probe.EndPoint());
  // A counter that moves one microsecond per reading, and jumps when the
  // test says: a sender that was descheduled sees it so. Within one pass
  // the send stamps of a burst are therefore one apart; the pacer's own
  // reading between passes makes a gap of two.
  std::atomic<std::int64_t> base{5'000'000'000};
  std::atomic<std::int64_t> readings{0};
  MonoClock clock(pair.Time, [&] { return base.load() + readings.fetch_add(1); });
  // 100 packets a second (burst 5), far longer than the test.
  const boost::json::object params{{"mbps", 0.16}, {"size", 200}, {"duration_s", 60}};
  auto listener = std::make_shared<TrainListener>(pair.AgentEnv(clock), pair.Spec("udp_train", params, false));
  auto run = pair.Start(listener);

  ASSERT_TRUE(WaitUntil([&] { return listener->SentCount() == 1; }));
  base += 1'000'000;  // one second passes at once: 100 more packets are due
  ASSERT_TRUE(WaitUntil([&] { return listener->SentCount() == 101; }));
  pair.Stop(*run);
  EXPECT_EQ(listener->SentCount(), 101);

  RowStore& rows = listener->Rows();
  const auto tSend = rows.ColumnIndex("t_send");
  std::vector<std::int64_t> bursts;
  std::int64_t current = 1;
  for (std::int64_t i = 2; i <= 100; ++i) {
    if (*rows.TryGet(i, tSend) - *rows.TryGet(i - 1, tSend) == 1) {
      ++current;
    } else {
      bursts.push_back(current);
      current = 1;
    }
  }
  bursts.push_back(current);
  EXPECT_EQ(bursts, std::vector<std::int64_t>(20, 5));
}

}  // namespace
}  // namespace varnel
