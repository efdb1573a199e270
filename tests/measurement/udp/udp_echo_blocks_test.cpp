// The udp_echo blocks on loopback: a real dialer against a real listener
// under a manual schedule, and each side against a plain socket for what no
// real peer would send.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dravin/core/errors.hpp"
#include "support/capture_sink.hpp"
#include "support/udp_block_fixture.hpp"
#include "varnel/measurement/model/block_fault_exception.hpp"
#include "varnel/measurement/udp/pacing.hpp"
#include "varnel/measurement/udp/udp_echo_blocks.hpp"
#include "varnel/measurement/udp/udp_train_blocks.hpp"
#include "varnel/protocol/udp_wire.hpp"

namespace varnel {
namespace {

using testing::ColumnNames;
using testing::ColumnOf;
using testing::LoopbackUdpMux;
using testing::MakeDatagram;
using testing::ManualMonoClock;
using testing::TestUdpSocket;
using testing::UdpPair;
using testing::WaitUntil;

// Drops the request of one sequence number before any handler sees it, as
// a lossy path would.
class DropRequest final : public IAdmission {
 public:
  explicit DropRequest(std::uint32_t seq) : seq_(seq) {}
  std::int32_t Admit(const DataSession&, const UdpHeader& header, const boost::asio::ip::udp::endpoint&,
                     std::int64_t) override {
    return header.Type == UdpWire::TypeEchoRequest && header.Seq == seq_ ? Drop : Deliver;
  }
  bool AdmitMessage(const void*, std::int32_t, std::int64_t) override { return true; }

 private:
  std::uint32_t seq_;
};

// Lets the dialer's schedule reach its next wait, then moves time on.
void Tick(UdpPair& pair, std::chrono::nanoseconds by) {
  ASSERT_TRUE(pair.Time.WaitForPendingWaits(1));
  pair.Time.Advance(by);
}

TEST(UdpEchoBlocks, PhaseOnLoopbackRecordsBothSidesAndALostReplyAfterItsTimeOut) {
  constexpr std::uint32_t kLost = 7;
  constexpr int kRequests = 30;
  UdpPair pair(LoopbackUdpMux::Options{.Admission = std::make_shared<DropRequest>(kLost)});
  const MonoClock clock = ManualMonoClock(pair.Time);
  auto probeEnv = pair.ProbeEnv(clock);
  probeEnv->Sink = pair.Sink;
  const BlockSpec spec = pair.Spec("udp_echo", {{"rate_hz", 10}}, true);
  auto dialer = std::make_shared<UdpEchoDialer>(probeEnv, spec);
  auto listener = std::make_shared<UdpEchoListener>(pair.AgentEnv(MonoClock()), pair.Spec("udp_echo", {}, false));

  auto agentRun = pair.Start(listener);
  ASSERT_TRUE(WaitUntil([&] { return pair.Agent.Mux().Handlers().Contains(UdpPair::Key); }));
  const std::int64_t startUs = clock.NowUs();
  auto probeRun = pair.Start(dialer);
  for (int k = 0; k < kRequests; ++k) Tick(pair, PeriodOfRate(10));
  // Wait for the stamps themselves: a datagram is counted before its
  // handler runs.
  const RowStore& probeRows = dialer->Rows().Store();
  const auto t4Column = probeRows.ColumnIndex("t4");
  ASSERT_TRUE(WaitUntil([&] {
    if (probeRows.End() != kRequests) return false;
    for (std::int64_t s = 0; s < kRequests; ++s) {
      if (s != kLost && !probeRows.TryGet(s, t4Column)) return false;
    }
    return true;
  }));
  EXPECT_EQ(pair.Probe.Counters().Received.load(), kRequests - 1);
  EXPECT_EQ(pair.Agent.Counters().Dropped.load(), 1);

  // Three seconds in: the rows sent at least 2 s ago are seq 0 to 9, and a
  // second periodic flush has nothing more to hand on.
  EXPECT_EQ(dialer->Flush(IBlock::FlushPeriodic, 0), 1);
  EXPECT_EQ(dialer->Flush(IBlock::FlushPeriodic, 0), 0);
  pair.Stop(*probeRun);
  EXPECT_FALSE(pair.Probe.Mux().Handlers().Contains(UdpPair::Key));
  EXPECT_EQ(dialer->Flush(IBlock::FlushFinal, 0), 1);
  EXPECT_EQ(dialer->Flush(IBlock::FlushFinal, 0), 0);
  pair.Stop(*agentRun);
  EXPECT_FALSE(pair.Agent.Mux().Handlers().Contains(UdpPair::Key));

  const auto fragments = pair.Sink->Fragments();
  ASSERT_EQ(fragments.size(), 2u);
  std::int64_t expectedSeq = 0;
  for (std::size_t f = 0; f < fragments.size(); ++f) {
    SCOPED_TRACE("fragment " + std::to_string(f));
    const auto& fragment = fragments[f];
    EXPECT_EQ(fragment.Kind, "udp_echo");
    EXPECT_EQ(fragment.Scope, spec.Scope());
    EXPECT_EQ(fragment.Port, spec.Port());
    EXPECT_EQ(fragment.Params, spec.Params().Map());
    ASSERT_EQ(fragment.Streams.size(), 1u);
    const RawStream& msg = fragment.Streams[0];
    EXPECT_EQ(msg.Name, "msg");
    EXPECT_EQ(ColumnNames(msg), (std::vector<std::string>{"seq", "size", "t1", "t4"}));
    const auto& seq = ColumnOf(msg, "seq").Values;
    const auto& t1 = ColumnOf(msg, "t1").Values;
    const RawColumn& t4 = ColumnOf(msg, "t4");
    ASSERT_EQ(msg.Count, f == 0 ? 10 : 20);
    ASSERT_TRUE(t4.Present.has_value());
    for (std::int32_t r = 0; r < msg.Count; ++r, ++expectedSeq) {
      EXPECT_EQ(seq[r], expectedSeq);
      EXPECT_EQ(ColumnOf(msg, "size").Values[r], 64);
      EXPECT_EQ(t1[r], startUs + (expectedSeq + 1) * 100'000) << "seq " << expectedSeq;
      EXPECT_EQ((*t4.Present)[r], expectedSeq != kLost) << "seq " << expectedSeq;
      if ((*t4.Present)[r]) {
        EXPECT_LE(t1[r], t4.Values[r]) << "seq " << expectedSeq;
      }
    }
    EXPECT_EQ(fragment.DurationMs, (t1.back() - t1.front()) / 1000);
    EXPECT_EQ(fragment.StartUnixMs, clock.ToUnixMs(t1.front()));
  }
  EXPECT_EQ(expectedSeq, kRequests);

  // The agent's rows: t2 on receipt, t3 after the reply went out.
  RowStore& agentRows = listener->Rows();
  const auto t2 = agentRows.ColumnIndex("t2");
  const auto t3 = agentRows.ColumnIndex("t3");
  for (std::int64_t s = 0; s < kRequests; ++s) {
    if (s == kLost) {
      EXPECT_FALSE(agentRows.Contains(s));
      continue;
    }
    ASSERT_TRUE(agentRows.Contains(s)) << "seq " << s;
    EXPECT_LE(*agentRows.TryGet(s, t2), *agentRows.TryGet(s, t3)) << "seq " << s;
  }
}

TEST(UdpEchoBlocks, DialerSendsOnItsGridMatchesRepliesBySeqAndKeepsTheFirst) {
  UdpPair pair;
  TestUdpSocket agent;
  const MonoClock clock = pair.ProbeClock;
  auto env = pair.ProbeEnv();
  env->Sink = pair.Sink;
  auto spec = BlockSpec::TryCreate("udp_echo", static_cast<const boost::json::object*>(nullptr), UdpPair::Key,
                                   agent.EndPoint().port(), FragmentScope{});
  ASSERT_TRUE(spec);
  auto dialer = std::make_shared<UdpEchoDialer>(env, *spec);
  auto run = pair.Start(dialer);

  // Three ticks on the grid, one request each. (A late tick cannot be shown
  // here: the manual clock stops at every grid point it passes, so how many
  // it fires depends on how fast the schedule's thread waits again; the
  // timer's own tests cover the skipped ticks.)
  const auto period = PeriodOfRate(10);
  Tick(pair, period);
  Tick(pair, period);
  ASSERT_TRUE(pair.Time.WaitForPendingWaits(1));
  EXPECT_EQ(dialer->Rows().Store().End(), 2);
  Tick(pair, period);
  ASSERT_TRUE(pair.Time.WaitForPendingWaits(1));
  EXPECT_EQ(dialer->Rows().Store().End(), 3);
  // Each send is on the dot, not as late as a thread's wake-up: every wait
  // of the schedule is a precise one.
  EXPECT_EQ(pair.Time.PreciseWaits(), 4u) << "three ticks and the wait for the fourth";
  EXPECT_GT(pair.Time.LastPreciseLead(), std::chrono::nanoseconds::zero());

  std::vector<std::vector<std::uint8_t>> requests;
  for (int i = 0; i < 3; ++i) {
    auto datagram = agent.Receive();
    ASSERT_TRUE(datagram);
    requests.push_back(*datagram);
  }
  const RowStore& rows = dialer->Rows().Store();
  const auto t1 = rows.ColumnIndex("t1");
  const auto t4 = rows.ColumnIndex("t4");
  for (std::uint32_t s = 0; s < 3; ++s) {
    const auto& request = requests[s];
    UdpHeader header;
    ASSERT_EQ(request.size(), 64u);
    ASSERT_TRUE(UdpWire::TryParse(request, header));
    EXPECT_TRUE(UdpWire::Verify(request, pair.ProbeSession->Key()));
    EXPECT_EQ(header.Type, UdpWire::TypeEchoRequest);
    EXPECT_EQ(header.SessionId, pair.ProbeSession->Id());
    EXPECT_EQ(header.Key, static_cast<std::int32_t>(UdpPair::Key));
    EXPECT_EQ(header.Seq, s);
    EXPECT_EQ(header.Timestamp, *rows.TryGet(s, t1));
    EXPECT_TRUE(std::all_of(request.begin() + 28, request.end() - 16, [](std::uint8_t b) { return b == 0; }));
  }

  const auto reply = [&](UdpHeader header, std::uint8_t type) {
    header.Type = type;
    agent.SendTo(pair.Probe.EndPoint(), MakeDatagram(header, pair.ProbeSession->Key(), 64));
  };
  UdpHeader first;
  UdpHeader second;
  UdpHeader third;
  ASSERT_TRUE(UdpWire::TryParse(requests[0], first));
  ASSERT_TRUE(UdpWire::TryParse(requests[1], second));
  ASSERT_TRUE(UdpWire::TryParse(requests[2], third));
  reply(first, UdpWire::TypeEchoReply);
  ASSERT_TRUE(WaitUntil([&] { return rows.TryGet(0, t4).has_value(); }));
  const std::int64_t firstArrival = clock.NowUs();
  pair.Time.Advance(std::chrono::milliseconds(5));
  reply(first, UdpWire::TypeEchoReply);            // a duplicate
  reply(second, UdpWire::TypeEchoRequest);         // not a reply
  UdpHeader stranger = second;
  stranger.Seq = 1000;                             // never sent
  reply(stranger, UdpWire::TypeEchoReply);
  // One socket's datagrams are handled in order: once the last one has
  // its stamp, the three before it have been handled.
  reply(third, UdpWire::TypeEchoReply);
  ASSERT_TRUE(WaitUntil([&] { return rows.TryGet(2, t4).has_value(); }));

  EXPECT_EQ(*rows.TryGet(0, t4), firstArrival);
  EXPECT_FALSE(rows.TryGet(1, t4).has_value());
  EXPECT_EQ(rows.End(), 3);
  pair.Stop(*run);
}

// A later dialer under the same key and data session (a replaced line
// task, a phase reusing the stream id) numbers its requests from 0 again:
// the replies of the earlier one, replayed where this one's replies were
// lost, name its rows. They carry the earlier requests' t1 and complete
// nothing; the one genuine reply still does.
TEST(UdpEchoBlocks, RepliesOfAnEarlierDialerCompleteNoRowOfALaterOne) {
  constexpr int kRequests = 5;
  constexpr std::uint32_t kAnswered = 2;
  UdpPair pair;
  TestUdpSocket agent;
  const MonoClock clock = pair.ProbeClock;
  auto env = pair.ProbeEnv();
  auto spec = BlockSpec::TryCreate("udp_echo", static_cast<const boost::json::object*>(nullptr), UdpPair::Key,
                                   agent.EndPoint().port(), FragmentScope{});
  ASSERT_TRUE(spec);
  // The replies a conforming listener sends: the request with type 2.
  const auto answer = [&](const std::vector<std::uint8_t>& request) {
    UdpHeader header;
    EXPECT_TRUE(UdpWire::TryParse(request, header));
    header.Type = UdpWire::TypeEchoReply;
    return MakeDatagram(header, pair.ProbeSession->Key(), request.size());
  };
  const auto requestsOf = [&](UdpEchoDialer& dialer) {
    std::vector<std::vector<std::uint8_t>> requests;
    for (int k = 0; k < kRequests; ++k) Tick(pair, PeriodOfRate(10));
    for (int k = 0; k < kRequests; ++k) {
      auto request = agent.Receive();
      EXPECT_TRUE(request);
      if (request) requests.push_back(*request);
    }
    EXPECT_EQ(dialer.Rows().Store().End(), kRequests);
    return requests;
  };

  auto earlier = std::make_shared<UdpEchoDialer>(env, *spec);
  auto earlierRun = pair.Start(earlier);
  std::vector<std::vector<std::uint8_t>> captured;
  for (const auto& request : requestsOf(*earlier)) {
    captured.push_back(answer(request));
    agent.SendTo(pair.Probe.EndPoint(), captured.back());
  }
  const RowStore& earlierRows = earlier->Rows().Store();
  const auto t1 = earlierRows.ColumnIndex("t1");
  const auto t4 = earlierRows.ColumnIndex("t4");
  ASSERT_TRUE(WaitUntil([&] { return earlierRows.TryGet(kRequests - 1, t4).has_value(); }));
  pair.Stop(*earlierRun);

  pair.Time.Advance(std::chrono::seconds(1));
  auto later = std::make_shared<UdpEchoDialer>(env, *spec);
  auto laterRun = pair.Start(later);
  const auto requests = requestsOf(*later);
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kRequests));
  for (const auto& replay : captured) agent.SendTo(pair.Probe.EndPoint(), replay);
  // Handled in order: once the genuine reply has its stamp, every replay
  // before it has been handled.
  agent.SendTo(pair.Probe.EndPoint(), answer(requests[kAnswered]));
  const RowStore& rows = later->Rows().Store();
  ASSERT_TRUE(WaitUntil([&] { return rows.TryGet(kAnswered, t4).has_value(); }));
  pair.Stop(*laterRun);

  int forged = 0;
  for (std::int64_t s = 0; s < kRequests; ++s) {
    if (s != kAnswered && rows.TryGet(s, t4)) ++forged;
  }
  EXPECT_EQ(forged, 0) << "rows completed by replayed replies";
  EXPECT_EQ(*rows.TryGet(kAnswered, t4), clock.NowUs()) << "the genuine reply's arrival, not a replay's";
  EXPECT_LE(*rows.TryGet(kAnswered, t1), *rows.TryGet(kAnswered, t4));
}

TEST(UdpEchoBlocks, ListenerAnswersOnlyRequestsInPlace) {
  UdpPair pair;
  TestUdpSocket probe;
  auto listener = std::make_shared<UdpEchoListener>(pair.AgentEnv(MonoClock()), pair.Spec("udp_echo", {}, false));
  auto run = pair.Start(listener);
  ASSERT_TRUE(WaitUntil([&] { return pair.Agent.Mux().Handlers().Contains(UdpPair::Key); }));

  const auto send = [&](std::uint8_t type, std::uint32_t seq) {
    const UdpHeader header{type, pair.AgentSession->Id(), static_cast<std::int32_t>(UdpPair::Key), seq, 123456};
    auto datagram = MakeDatagram(header, pair.AgentSession->Key(), 100);
    probe.SendTo(pair.Agent.EndPoint(), datagram);
    return datagram;
  };
  send(UdpWire::TypeEchoReply, 1);
  send(UdpWire::TypeTrain, 2);
  const auto request = send(UdpWire::TypeEchoRequest, 5);

  // One socket's datagrams are handled in order: the first answer is the
  // one to seq 5, so the two before it got none.
  const auto answer = probe.Receive();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), request.size());
  UdpHeader header;
  ASSERT_TRUE(UdpWire::TryParse(*answer, header));
  EXPECT_EQ(header.Type, UdpWire::TypeEchoReply);
  EXPECT_EQ(header.Seq, 5u);
  EXPECT_EQ(header.Timestamp, 123456);
  EXPECT_TRUE(UdpWire::Verify(*answer, pair.AgentSession->Key()));
  for (std::size_t i = 0; i + UdpWire::TagSize < request.size(); ++i) {
    if (i != 3) {
      EXPECT_EQ((*answer)[i], request[i]) << "byte " << i;
    }
  }

  ASSERT_TRUE(WaitUntil([&] { return listener->Rows().Contains(5); }));
  EXPECT_FALSE(listener->Rows().Contains(1));
  EXPECT_FALSE(listener->Rows().Contains(2));
  pair.Stop(*run);
  EXPECT_FALSE(pair.Agent.Mux().Handlers().Contains(UdpPair::Key));
}

TEST(UdpDialers, WithoutADataSessionFailAtOnceAndSendNothing) {
  const std::vector<std::pair<std::string_view, std::function<std::shared_ptr<IBlock>(UdpPair&)>>> dialers = {
      {"udp_echo",
       [](UdpPair& pair) {
         auto env = pair.ProbeEnv(MonoClock());
         env->CurrentSession = [] { return std::shared_ptr<DataSession>(); };
         return std::make_shared<UdpEchoDialer>(env, pair.Spec("udp_echo", {}, true));
       }},
      {"udp_train",
       [](UdpPair& pair) {
         auto env = pair.ProbeEnv(MonoClock());
         env->CurrentSession = nullptr;
         return std::make_shared<TrainDialer>(env, pair.Spec("udp_train", {}, true));
       }},
  };
  for (const auto& [kind, make] : dialers) {
    SCOPED_TRACE(std::string(kind));
    UdpPair pair;
    auto run = pair.Start(make(pair));
    ASSERT_TRUE(run->Task().WaitFor(dravin::testing::kFixtureWait));
    ASSERT_TRUE(run->Task().Error());
    try {
      std::rethrow_exception(run->Task().Error());
    } catch (const BlockFaultException& e) {
      EXPECT_STREQ(e.what(), "no data session");
    } catch (...) {
      ADD_FAILURE() << "the run ended otherwise";
    }
    EXPECT_EQ(pair.Probe.Mux().Handlers().Size(), 0u);
    EXPECT_EQ(pair.Probe.Counters().Sent.load(), 0);
    pair.Stop(*run);
  }
}

}  // namespace
}  // namespace varnel
