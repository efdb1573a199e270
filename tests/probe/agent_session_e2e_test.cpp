// Agent sessions end to end on loopback: the probe's agent connection with
// its real dialer blocks against the measurement agent with the real
// listener blocks, every chunk decoded on the agent's side by the
// independent decoder. The blocks run on the system clock (their rows need
// real packets); the maintenance tick and the back-off on the manual one.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "dravin/core/base64.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "support/capturing_log.hpp"
#include "support/loopback_udp.hpp"
#include "support/manual_time_provider.hpp"
#include "support/measurement_agent.hpp"
#include "support/temp_dir.hpp"
#include "varnel/measurement/catalog/block_catalog.hpp"
#include "varnel/measurement/tcp/tcp_bulk_pacer.hpp"
#include "varnel/probe/agent_connection.hpp"
#include "varnel/probe/agent_directory.hpp"

namespace varnel {
namespace {

namespace json = boost::json;
namespace texts = agent_connection_texts;
using dravin::testing::CapturingLog;
using dravin::testing::kFixtureWait;
using dravin::testing::ManualTimeProvider;
using dravin::testing::TempDir;
using testing::AgentChunk;
using testing::AgentPeer;
using testing::AgentTask;
using testing::MeasurementAgent;
using testing::MeasurementAgentOptions;
using testing::WaitUntil;

std::uint32_t LongestJitter() { return 999; }

// Short, light parameters for each kind the probe pairs with an agent.
json::object ParamsOf(const std::string& kind) {
  if (kind == "udp_echo") return {{"rate_hz", 50}};
  if (kind == "udp_train") return {{"mbps", 1.0}, {"size", 500}, {"duration_s", 1}, {"direction", "rev"}};
  // The agent's data port speaks TLS.
  if (kind == "tcp_echo") return {{"rate_hz", 50}, {"tls", true}};
  if (kind == "tcp_bulk") return {{"streams", 1}, {"duration_s", 1}, {"direction", "fwd"}, {"sample_ms", 50}};
  if (kind == "connect") return {{"per_minute", 60}, {"timeout_ms", 1000}};
  if (kind == "hold") return {{"heartbeat_s", 5}};
  return {};
}

std::string Text(const json::object& header, const char* member) {
  const json::value* value = header.if_contains(member);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

class AgentSessionEndToEnd : public ::testing::Test {
 protected:
  MeasurementAgentOptions AgentOptions() {
    MeasurementAgentOptions options;
    options.Link.ProbeSpki.assign(probe_.Spki().begin(), probe_.Spki().end());
    options.Link.Time = &time_;
    return options;
  }

  void Start(const MeasurementAgent& agent) {
    KnownAgent known;
    known.AgentId = "agt-1";
    known.Host = "127.0.0.1";
    known.TcpPort = agent.Port();
    known.PublicKey = dravin::Base64::Encode(std::span(agent.Spki().data(), agent.Spki().size()));
    connection_ = std::make_shared<AgentConnection>(env_, known, &LongestJitter);
    run_ = dravin::Spawn(pool_.Executor(),
                         [connection = connection_, token = stop_.Token()] { return connection->RunAsync(token); });
  }

  bool Stop() {
    stop_.RequestStop();
    return run_.WaitFor(std::chrono::seconds(15));
  }

  bool WaitForLog(std::string_view message, std::size_t count = 1) {
    return WaitUntil([&] { return log_.Count(std::string(message)) >= count; });
  }

  // One maintenance tick: every line task is flushed.
  void Tick() {
    ASSERT_TRUE(time_.WaitForPendingWaits(1));
    time_.Advance(AgentConnection::MaintainEvery);
  }

  // Ticks until `done` holds: a flush ships only the rows recorded so far,
  // and a block may not have any yet at the first tick.
  bool TickUntil(const std::function<bool()>& done) {
    for (int tick = 0; tick < 20; ++tick) {
      if (!time_.WaitForPendingWaits(1)) return false;
      time_.Advance(AgentConnection::MaintainEvery);
      if (WaitUntil(done, std::chrono::milliseconds(500))) return true;
    }
    return false;
  }

  static std::vector<AgentChunk> OfTask(const std::vector<AgentChunk>& chunks, const std::string& task) {
    std::vector<AgentChunk> out;
    for (const auto& chunk : chunks) {
      if (chunk.Chunk && Text(chunk.Chunk->Header, "task_id") == task) out.push_back(chunk);
    }
    return out;
  }

  static std::vector<AgentChunk> OfPhase(const std::vector<AgentChunk>& chunks, const std::string& test) {
    std::vector<AgentChunk> out;
    for (const auto& chunk : chunks) {
      if (chunk.Chunk && Text(chunk.Chunk->Header, "test_id") == test) out.push_back(chunk);
    }
    return out;
  }

  static bool Acknowledged(const AgentPeer& peer, const std::string& id) {
    for (const auto& ack : peer.AcksSent()) {
      if (std::find(ack.begin(), ack.end(), id) != ack.end()) return true;
    }
    return false;
  }

  ManualTimeProvider time_;
  CapturingLog log_;
  TempDir dir_;
  AgentDirectory directory_{dravin::ConfigStore(dir_.Path()), dir_.Path(), log_};
  dravin::NodeIdentity probe_ = dravin::NodeIdentity::Create();
  // The blocks' clock: the system's.
  MonoClock clock_;
  std::shared_ptr<const ConnectionEnv> env_ =
      std::make_shared<const ConnectionEnv>(ConnectionEnv{probe_, "prb-1", ProbeLimits{}, directory_, clock_, time_, log_});
  dravin::WorkerPool pool_{4};
  dravin::StopSource stop_;
  std::shared_ptr<AgentConnection> connection_;
  dravin::TaskHandle<void> run_;
};

TEST_F(AgentSessionEndToEnd, LineTasksOfEveryPairableKindShipAcknowledgedChunks) {
  MeasurementAgent agent(AgentOptions());
  Start(agent);
  auto peer = agent.NextPeer();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitForLog(texts::SessionUp));

  // udp_train ships only at a phase's final flush: no line task of it here.
  std::vector<AgentTask> tasks;
  std::uint32_t stream = 10;
  for (const std::string& kind : BlockCatalog::PairKinds()) {
    if (kind == "udp_train") continue;
    tasks.push_back({"line-" + kind, kind, ParamsOf(kind), stream++});
  }
  ASSERT_FALSE(tasks.empty());
  auto answer = peer->PushLineTasks(1, tasks);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->contains("result")) << json::serialize(*answer);
  EXPECT_EQ(answer->at("result").as_object().at("applied_version").as_int64(), 1);
  EXPECT_TRUE(answer->at("result").as_object().at("rejected").as_array().empty()) << json::serialize(*answer);

  ASSERT_TRUE(TickUntil([&] {
    const auto chunks = peer->Chunks();
    return std::all_of(tasks.begin(), tasks.end(), [&](const AgentTask& task) { return !OfTask(chunks, task.Id).empty(); });
  }));
  for (const AgentTask& task : tasks) {
    SCOPED_TRACE(task.Kind);
    for (const AgentChunk& chunk : OfTask(peer->Chunks(), task.Id)) {
      EXPECT_EQ(chunk.Channel, 17);
      EXPECT_EQ(Text(chunk.Chunk->Header, "kind"), task.Kind);
      EXPECT_EQ(Text(chunk.Chunk->Header, "chunk_id"), chunk.Id);
      EXPECT_EQ(Text(chunk.Chunk->Header, "agent_id"), "agt-1");
      EXPECT_EQ(Text(chunk.Chunk->Header, "probe_id"), "prb-1");
      EXPECT_FALSE(chunk.Chunk->Header.contains("test_id"));
      EXPECT_TRUE(Acknowledged(*peer, chunk.Id));
    }
  }
  for (const AgentChunk& chunk : peer->Chunks()) EXPECT_TRUE(chunk.DecodeError.empty()) << chunk.DecodeError;
  ASSERT_TRUE(Stop());
}

TEST_F(AgentSessionEndToEnd, PhasesOfEveryPairableKindEndWithTheirFragmentsAndAnAbortShipsNothing) {
  MeasurementAgent agent(AgentOptions());
  Start(agent);
  auto peer = agent.NextPeer();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitForLog(texts::SessionUp));

  std::uint32_t stream = 40;
  for (const std::string& kind : BlockCatalog::PairKinds()) {
    SCOPED_TRACE(kind);
    const std::string test = "test-" + kind;
    const std::uint32_t key = stream++;
    ASSERT_EQ(peer->StartPhase(test, 1, kind, ParamsOf(kind), key), std::optional<bool>(true));
    // The same stream id again while the phase runs is refused.
    EXPECT_EQ(peer->StartPhase(test, 2, kind, ParamsOf(kind), key), std::optional<bool>(false));
    const auto fragments = peer->EndPhase(test, 1, key, 0, std::chrono::seconds(10));
    ASSERT_TRUE(fragments.has_value());
    EXPECT_GE(*fragments, 1);
    ASSERT_TRUE(WaitUntil([&] { return std::cmp_equal(OfPhase(peer->Chunks(), test).size(), *fragments); }));
    for (const AgentChunk& chunk : OfPhase(peer->Chunks(), test)) {
      EXPECT_EQ(Text(chunk.Chunk->Header, "kind"), kind);
      EXPECT_EQ(chunk.Chunk->Header.at("phase").as_int64(), 1);
      EXPECT_FALSE(chunk.Chunk->Header.contains("task_id"));
    }
    // Ended, the stream id is free again; a second end finds nothing.
    EXPECT_EQ(peer->EndPhase(test, 1, key, 0), std::optional<std::int64_t>(0));
  }

  // An abort stops both phases of its test without a flush.
  const std::string kind = BlockCatalog::PairKinds().front();
  ASSERT_EQ(peer->StartPhase("aborted", 1, kind, ParamsOf(kind), 90), std::optional<bool>(true));
  ASSERT_EQ(peer->StartPhase("aborted", 2, kind, ParamsOf(kind), 91), std::optional<bool>(true));
  ASSERT_TRUE(peer->Abort("aborted"));
  EXPECT_EQ(peer->EndPhase("aborted", 1, 90, 0), std::optional<std::int64_t>(0));
  EXPECT_EQ(peer->EndPhase("aborted", 2, 91, 0), std::optional<std::int64_t>(0));
  EXPECT_TRUE(OfPhase(peer->Chunks(), "aborted").empty());
  ASSERT_TRUE(Stop());
}

TEST_F(AgentSessionEndToEnd, ABulkPhaseSendsOnTheProbesSharedLine) {
  // The limits allow 100 Mbit/s; the line the application shares between
  // all sessions only 1, and the phase keeps to the line.
  env_ = std::make_shared<const ConnectionEnv>(ConnectionEnv{probe_, "prb-1", ProbeLimits{}, directory_, clock_, time_,
                                                             log_, std::make_shared<TcpBulkPacer>(1.0)});
  MeasurementAgent agent(AgentOptions());
  Start(agent);
  auto peer = agent.NextPeer();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitForLog(texts::SessionUp));

  ASSERT_EQ(peer->StartPhase("bulk", 1, "tcp_bulk", ParamsOf("tcp_bulk"), 60), std::optional<bool>(true));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // its one second, after the opening
  const auto fragments = peer->EndPhase("bulk", 1, 60, 0, std::chrono::seconds(10));
  ASSERT_EQ(fragments, std::optional<std::int64_t>(1));
  ASSERT_TRUE(WaitUntil([&] { return OfPhase(peer->Chunks(), "bulk").size() == 1; }));
  const AgentChunk chunk = OfPhase(peer->Chunks(), "bulk").front();
  std::int64_t sent = 0;
  for (const auto& stream : chunk.Chunk->Streams) {
    if (stream.Name != "bytes") continue;
    for (const auto& column : stream.Columns) {
      if (column.Name == "bytes" && !column.Rows.empty()) sent = column.Rows.back().value_or(0);
    }
  }
  EXPECT_GT(sent, 0);
  // 1 Mbit/s for one second, one 16 KiB write and 2 ms early at most.
  EXPECT_LE(sent, 125'000 + 250 + 16'384);
  ASSERT_TRUE(Stop());
}

TEST_F(AgentSessionEndToEnd, AResetInTheMiddleOfAChunkStartsTheNextSessionClean) {
  MeasurementAgent agent(AgentOptions());
  Start(agent);
  auto first = agent.NextPeer();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitForLog(texts::SessionUp));
  const std::vector<AgentTask> tasks = {{"echo", "udp_echo", ParamsOf("udp_echo"), 7},
                                        {"conn", "connect", ParamsOf("connect"), 8}};
  ASSERT_TRUE(first->PushLineTasks(1, tasks).has_value());
  ASSERT_TRUE(TickUntil([&] { return first->Chunks().size() >= 2; }));

  // The next chunk is cut off half-way and the link reset.
  first->ResetMidNextChunk();
  ASSERT_TRUE(TickUntil([&] { return first->CutChunkId().has_value(); }));
  ASSERT_TRUE(WaitForLog(texts::SessionEnded));
  const std::vector<AgentChunk> before = first->Chunks();

  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(std::chrono::seconds(1));
  auto second = agent.NextPeer();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(WaitForLog(texts::SessionUp, 2));
  // The new session has no line tasks until the agent sends them, and
  // nothing of the old session's outbox.
  Tick();
  EXPECT_FALSE(second->WaitForChunks(1, std::chrono::milliseconds(200)));
  ASSERT_TRUE(second->PushLineTasks(1, tasks).has_value());
  ASSERT_TRUE(TickUntil([&] { return second->Chunks().size() >= 2; }));

  const std::vector<AgentChunk> after = second->Chunks();
  std::set<std::string> seen;
  for (const auto* chunks : {&before, &after}) {
    for (const AgentChunk& chunk : *chunks) EXPECT_TRUE(seen.insert(chunk.Id).second) << "twice: " << chunk.Id;
  }
  EXPECT_FALSE(seen.contains(*first->CutChunkId()));
  ASSERT_TRUE(Stop());
}

}  // namespace
}  // namespace varnel
