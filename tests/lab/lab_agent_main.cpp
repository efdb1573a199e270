// lab-agent: one agent of the loopback lab, the full loopback agent of
// tests/support as a program. It waits for the probe's TLS key (written by
// lab-panel once the probe enrolled), listens on loopback, tells the panel
// where it is, and once the probe dials in does what its mode says on that
// link:
//   plan  the lab's plan: a line task of each pairable kind, then one test
//         phase of each, all at once, then the tasks' removal; it prints
//         what the probe measured, from the chunks it received and decoded
//         itself;
//   line  a line task of each pairable kind with no params (every kind's
//         defaults), held until the end; then it prints what they measured;
//   idle  nothing: the link stays up without a task;
//   bench one test phase after another, what a user of the node gets near
//         the machine's limit (with the probe's limits raised): tcp_bulk of
//         4 TLS streams each way, then udp_echo at 100 and 200 Hz; one line
//         of figures per phase, from the chunks it received and decoded.
//
//   lab-agent --dir <run dir> [--index <i>] [--name <display name>]
//             [--mode plan|line|idle|bench] [--lifetime <seconds>]
//
// Files: reads <dir>/probe-tls.b64; writes <dir>/agent-<i>.json (its entry
// of the agent list) and <dir>/agent-<i>.done once its plan is over (plan),
// its line tasks are taken (line), the probe is connected (idle) or its
// phases are over (bench). It
// then holds the link until SIGTERM or SIGINT, or its lifetime (170 s
// unless given) has passed.
// Exit code 0 when every phase and every line task that ships rows did
// (plan), when the probe took every line task (line), when the probe
// connected (idle), or when every phase measured something (bench).

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/core/base64.hpp"
#include "lab/lab_process.hpp"
#include "lab/lab_summary.hpp"
#include "support/measurement_agent.hpp"
#include "support/test_certificates.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using varnel::lab::KindSummary;
using varnel::lab::PrintLine;
using varnel::lab::SummaryGroup;
using varnel::testing::AgentChunk;
using varnel::testing::AgentPeer;
using varnel::testing::AgentTask;
using varnel::testing::DecodedChunk;

constexpr auto kWaitForPeers = 60s;
constexpr auto kDefaultLifetime = 170s;
// Long enough for a hold heartbeat (every 5 s) to be echoed once.
constexpr auto kPhaseLength = 6s;
// The first maintenance tick flushes line tasks 10 s after the session came up.
constexpr auto kWaitForLineFlush = 20s;
constexpr auto kWaitForChunks = 10s;
constexpr auto kQuietAfter = 1s;

// The name as the first column of a printed line.
std::string Label(const std::string& name) {
  std::string label = name;
  label.resize(std::max<std::size_t>(label.size() + 1, 9), ' ');
  return label;
}

struct PlannedKind {
  const char* Kind;
  json::object LineParams;
  json::object PhaseParams;
};

// Small, short settings of every pairable kind, so that the whole plan
// takes seconds. The train runs only as a phase in earnest: as a line task
// it runs but never ships (its rows leave only at a phase end).
std::vector<PlannedKind> Plan() {
  return {
      {"udp_echo", {{"rate_hz", 10}}, {{"rate_hz", 20}}},
      {"udp_train",
       {{"mbps", 0.5}, {"size", 1000}, {"duration_s", 1}},
       {{"mbps", 2.0}, {"size", 1000}, {"duration_s", 3}, {"direction", "rev"}}},
      // The line task plain (the default), the phase over TLS: both data paths.
      {"tcp_echo", {{"rate_hz", 10}}, {{"rate_hz", 20}, {"tls", true}}},
      {"tcp_bulk", {{"streams", 1}, {"duration_s", 1}}, {{"streams", 2}, {"duration_s", 3}, {"direction", "rev"}}},
      {"connect", {{"per_minute", 30}}, {{"per_minute", 60}}},
      {"hold", {{"heartbeat_s", 5}}, {{"heartbeat_s", 5}}},
  };
}

// What the agent reports as sent at a phase end. Only the train's count
// matters: the probe ships its packets up to it. The loopback agent does
// not hand out its sender's own count, so this is the planned one, rate
// times length, which a sender that keeps its schedule sends; a packet it
// fell short of shows as lost.
std::int64_t SentCount(const PlannedKind& planned) {
  if (std::string_view(planned.Kind) != "udp_train") return 0;
  const double mbps = planned.PhaseParams.at("mbps").to_number<double>();
  const double size = planned.PhaseParams.at("size").to_number<double>();
  const double seconds = planned.PhaseParams.at("duration_s").to_number<double>();
  return static_cast<std::int64_t>(std::trunc(mbps * 1e6 * 0.125 / size) * seconds);
}

std::vector<DecodedChunk> Decoded(const std::vector<AgentChunk>& chunks, bool lines, std::size_t* undecodable) {
  std::vector<DecodedChunk> decoded;
  for (const auto& chunk : chunks) {
    if (!chunk.Chunk) {
      if (undecodable != nullptr) ++*undecodable;
      continue;
    }
    if (chunk.Chunk->Header.contains("task_id") == lines) decoded.push_back(*chunk.Chunk);
  }
  return decoded;
}

// Waits until the chunks of one scope stop coming: `atLeast` of them, then
// no new one for a moment.
void WaitForQuiet(const AgentPeer& peer, bool lines, std::size_t atLeast) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitForChunks;
  std::size_t seen = 0;
  auto lastChange = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t now = Decoded(peer.Chunks(), lines, nullptr).size();
    if (now != seen) {
      seen = now;
      lastChange = std::chrono::steady_clock::now();
    } else if (seen >= atLeast && std::chrono::steady_clock::now() - lastChange >= kQuietAfter) {
      return;
    }
    if (!varnel::lab::SleepUnlessStopped(100ms)) return;
  }
}

bool PrintSummary(const std::string& name, const std::vector<DecodedChunk>& chunks, std::string_view scope) {
  std::vector<SummaryGroup> expected;
  for (const auto& planned : Plan()) expected.push_back({std::string(scope), planned.Kind});
  const std::vector<KindSummary> summaries = varnel::lab::Summarize(chunks, expected);
  for (const auto& line : varnel::lab::FormatSummary(name, summaries)) PrintLine(line);
  bool complete = true;
  for (const auto& summary : summaries) {
    const bool shipsNothing = scope == varnel::lab::kLineScope && summary.Kind == "udp_train";
    if (summary.Rows == 0 && !shipsNothing) {
      PrintLine(Label(name) + summary.Scope + " " + summary.Kind + " measured nothing");
      complete = false;
    }
  }
  return complete;
}

// The kinds of the plan, each with no params, so that the probe resolves
// every one to its default. The task names the data plane's own port,
// which the probe dials instead of the default "port".
std::vector<AgentTask> DefaultLineTasks() {
  std::vector<AgentTask> tasks;
  std::uint32_t streamId = 101;
  for (const auto& planned : Plan()) {
    tasks.push_back({std::string("line-") + planned.Kind, planned.Kind, {}, streamId++});
  }
  return tasks;
}

// Whether the probe took the set with nothing rejected; says so either way.
bool PushAndReport(const std::string& name, AgentPeer& peer, const std::vector<AgentTask>& tasks) {
  const auto applied = peer.PushLineTasks(1, tasks);
  const json::value* result = applied ? applied->if_contains("result") : nullptr;
  if (result == nullptr || !result->is_object()) {
    PrintLine(Label(name) + "the probe did not take the line tasks");
    return false;
  }
  const json::value* rejected = result->as_object().if_contains("rejected");
  const bool noneRejected = rejected == nullptr || (rejected->is_array() && rejected->as_array().empty());
  PrintLine(Label(name) + "line tasks pushed: " + std::to_string(tasks.size()) + " kinds, " +
            (noneRejected ? std::string("none rejected") : "rejected " + json::serialize(*rejected)));
  return noneRejected;
}

bool RunPlan(const std::string& name, const std::string& testId, AgentPeer& peer) {
  const std::vector<PlannedKind> plan = Plan();
  bool ok = true;

  std::vector<AgentTask> tasks;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    tasks.push_back({std::string("line-") + plan[i].Kind, plan[i].Kind, plan[i].LineParams,
                     static_cast<std::uint32_t>(101 + i)});
  }
  ok = PushAndReport(name, peer, tasks) && ok;

  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto accepted = peer.StartPhase(testId, static_cast<std::int32_t>(i + 1), plan[i].Kind,
                                          plan[i].PhaseParams, static_cast<std::uint32_t>(201 + i));
    if (!accepted.value_or(false)) {
      PrintLine(Label(name) + "phase " + plan[i].Kind + " refused");
      ok = false;
    }
  }
  PrintLine(Label(name) + "test " + testId + ": " + std::to_string(plan.size()) + " phases started, running " +
            std::to_string(std::chrono::seconds(kPhaseLength).count()) + " s");
  if (!varnel::lab::SleepUnlessStopped(kPhaseLength)) return false;

  std::size_t fragments = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto shipped = peer.EndPhase(testId, static_cast<std::int32_t>(i + 1), static_cast<std::uint32_t>(201 + i),
                                       SentCount(plan[i]));
    fragments += static_cast<std::size_t>(shipped.value_or(0));
    if (!shipped) ok = false;
  }
  PrintLine(Label(name) + "phases ended: " + std::to_string(fragments) + " fragments shipped");
  WaitForQuiet(peer, false, fragments);
  std::size_t undecodable = 0;
  ok = PrintSummary(name, Decoded(peer.Chunks(), false, &undecodable), varnel::lab::kPhaseScope) && ok;

  // Line tasks leave with the maintenance tick; the removal of the set
  // stops them and ships what they recorded since.
  const auto deadline = std::chrono::steady_clock::now() + kWaitForLineFlush;
  while (Decoded(peer.Chunks(), true, nullptr).empty() && std::chrono::steady_clock::now() < deadline) {
    if (!varnel::lab::SleepUnlessStopped(200ms)) return false;
  }
  if (!peer.PushLineTasks(2, {})) ok = false;
  PrintLine(Label(name) + "line tasks removed");
  WaitForQuiet(peer, true, 1);
  undecodable = 0;
  ok = PrintSummary(name, Decoded(peer.Chunks(), true, &undecodable), varnel::lab::kLineScope) && ok;
  if (undecodable > 0) {
    PrintLine(Label(name) + std::to_string(undecodable) + " chunks did not decode");
    ok = false;
  }
  return ok;
}

struct BenchPhase {
  const char* Kind;
  json::object Params;
  // How long the phase runs before its end is asked for.
  std::chrono::seconds Length;
};

constexpr std::int64_t kBenchBulkSeconds = 4;
constexpr double kBenchMaxMbps = 1e6;
constexpr std::int64_t kBenchEchoSeconds = 5;

std::vector<BenchPhase> BenchPlan() {
  const auto bulk = [](const char* direction) {
    return BenchPhase{"tcp_bulk",
                      {{"streams", 4}, {"duration_s", kBenchBulkSeconds}, {"direction", direction}, {"tls", true}},
                      std::chrono::seconds(kBenchBulkSeconds + 1)};
  };
  const auto echo = [](std::int64_t rateHz) {
    return BenchPhase{"udp_echo", {{"rate_hz", rateHz}, {"size", 64}}, std::chrono::seconds(kBenchEchoSeconds)};
  };
  return {bulk("fwd"), bulk("rev"), echo(100), echo(200)};
}

// One phase at a time, so that none disturbs another; each summarised from
// the chunks that came in for it alone.
bool RunBench(const std::string& name, const std::string& testId, AgentPeer& peer) {
  bool ok = true;
  std::int32_t number = 0;
  for (const BenchPhase& phase : BenchPlan()) {
    ++number;
    const std::size_t before = peer.Chunks().size();
    const auto streamId = static_cast<std::uint32_t>(300 + number);
    const auto accepted = peer.StartPhase(testId, number, phase.Kind, phase.Params, streamId);
    if (!accepted.value_or(false)) {
      PrintLine(Label(name) + "phase " + phase.Kind + " refused");
      ok = false;
      continue;
    }
    if (!varnel::lab::SleepUnlessStopped(phase.Length)) return false;
    const auto shipped = peer.EndPhase(testId, number, streamId, 0);
    if (!shipped) ok = false;
    const std::size_t wanted = before + static_cast<std::size_t>(shipped.value_or(0));
    peer.WaitForChunks(wanted);
    const std::vector<AgentChunk> all = peer.Chunks();
    const std::vector<AgentChunk> mine(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                                       all.end());
    const std::vector<KindSummary> summaries = varnel::lab::Summarize(Decoded(mine, false, nullptr));
    std::string line = Label(name) + "bench phase=" + std::to_string(number) + " kind=" + phase.Kind +
                       " params=" + json::serialize(phase.Params);
    bool measured = false;
    for (const KindSummary& summary : summaries) {
      if (summary.Kind != phase.Kind) continue;
      measured = summary.Rows > 0;
      line += " rows=" + std::to_string(summary.Rows);
      if (summary.ThroughputMbps) line += " gbps=" + std::to_string(*summary.ThroughputMbps / 1000.0);
      // tcp_bulk's RTT is the kernel's smoothed one, not an echo's.
      const std::string rtt = summary.Kind == "tcp_bulk" ? " srtt" : " rtt";
      if (summary.RttMedianMs) line += rtt + "_p50_us=" + std::to_string(*summary.RttMedianMs * 1000.0);
      if (summary.RttP99Ms) line += rtt + "_p99_us=" + std::to_string(*summary.RttP99Ms * 1000.0);
      if (summary.LossPercent) line += " loss_pct=" + std::to_string(*summary.LossPercent);
    }
    if (!measured) {
      line += " measured nothing";
      ok = false;
    }
    PrintLine(line);
  }
  return ok;
}

enum class Mode { Plan, Line, Idle, Bench };

std::optional<Mode> ModeNamed(std::string_view text) {
  if (text == "plan") return Mode::Plan;
  if (text == "line") return Mode::Line;
  if (text == "idle") return Mode::Idle;
  if (text == "bench") return Mode::Bench;
  return std::nullopt;
}

void HoldUntil(std::chrono::steady_clock::time_point end) {
  while (std::chrono::steady_clock::now() < end && !varnel::lab::StopRequested(200ms)) {
  }
}

int Run(const fs::path& dir, const std::string& index, const std::string& name, Mode mode,
        std::chrono::seconds lifetime) {
  const auto end = std::chrono::steady_clock::now() + lifetime;
  const auto probeKey = varnel::lab::WaitForFile(dir / "probe-tls.b64", kWaitForPeers);
  const auto probeSpki = probeKey ? dravin::Base64::Decode(*probeKey) : std::nullopt;
  if (!probeSpki) {
    PrintLine(Label(name) + "no TLS key of the probe");
    return 1;
  }
  // Plain data connections too: tcp_echo's "tls" is false by default.
  // The bench raises the agent's ceiling as the probe's, and gives each data
  // connection a thread of its own: the agent's side must not be what
  // holds the probe's figures down.
  varnel::testing::MeasurementAgent agent(
      {.Link = {.Certificate = dravin::testing::MakeSelfSignedLeaf(), .ProbeSpki = *probeSpki},
       .DataAlsoPlain = true,
       .MaxMbps = mode == Mode::Bench ? kBenchMaxMbps : varnel::BlockEnv::DefaultMaxMbps,
       .DataThreadPerConnection = mode == Mode::Bench});
  const json::object entry{{"agent_id", "agt-lab-" + index},
                           {"name", name},
                           {"host", "127.0.0.1"},
                           {"tcp_port", agent.Port()},
                           {"public_key", dravin::Base64::Encode(agent.Spki())}};
  varnel::lab::WriteFileAtomically(dir / ("agent-" + index + ".json"), json::serialize(entry));
  PrintLine(Label(name) + "listening on 127.0.0.1:" + std::to_string(agent.Port()));

  const auto peer = agent.NextPeer(kWaitForPeers);
  if (!peer) {
    PrintLine(Label(name) + "the probe did not connect");
    return 1;
  }
  PrintLine(Label(name) + "probe connected; data plane udp " + std::to_string(peer->UdpPort()) + ", tcp " +
            std::to_string(peer->TcpPort()));
  const fs::path done = dir / ("agent-" + index + ".done");
  bool ok = true;
  switch (mode) {
    case Mode::Plan:
      ok = RunPlan(name, "lab-" + name, *peer);
      varnel::lab::WriteFileAtomically(done, ok ? "ok\n" : "incomplete\n");
      HoldUntil(end);
      break;
    case Mode::Line:
      ok = PushAndReport(name, *peer, DefaultLineTasks());
      varnel::lab::WriteFileAtomically(done, ok ? "ok\n" : "incomplete\n");
      HoldUntil(end);
      // What the maintenance ticks shipped while the tasks were held; a
      // short hold may not have seen every kind yet, which is no failure.
      PrintSummary(name, Decoded(peer->Chunks(), true, nullptr), varnel::lab::kLineScope);
      break;
    case Mode::Idle:
      varnel::lab::WriteFileAtomically(done, "ok\n");
      HoldUntil(end);
      break;
    case Mode::Bench:
      ok = RunBench(name, "bench-" + name, *peer);
      varnel::lab::WriteFileAtomically(done, ok ? "ok\n" : "incomplete\n");
      HoldUntil(end);
      break;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  varnel::lab::BlockStopSignals();
  const std::string dir = varnel::lab::Argument(argc, argv, "--dir");
  const std::string index = varnel::lab::Argument(argc, argv, "--index", "1");
  const std::string name = varnel::lab::Argument(argc, argv, "--name", "agent-" + index);
  const std::optional<Mode> mode = ModeNamed(varnel::lab::Argument(argc, argv, "--mode", "plan"));
  const int lifetime = std::atoi(
      varnel::lab::Argument(argc, argv, "--lifetime", std::to_string(std::chrono::seconds(kDefaultLifetime).count()))
          .c_str());
  if (dir.empty() || !mode || lifetime < 1) {
    PrintLine(
        "usage: lab-agent --dir <run dir> [--index <i>] [--name <name>] [--mode plan|line|idle|bench] "
        "[--lifetime <seconds>]");
    return 2;
  }
  try {
    return Run(dir, index, name, *mode, std::chrono::seconds(lifetime));
  } catch (const std::exception& e) {
    PrintLine(Label(name) + "failed: " + e.what());
    return 1;
  }
}
