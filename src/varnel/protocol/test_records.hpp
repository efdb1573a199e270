#pragma once
// Tests, their phases and the clock exchange. The agent drives each phase of
// a test on the probe ("varnel.test.phase", "varnel.test.phase_end",
// "varnel.test.abort"); the probe samples the agent's monotonic clock with
// "varnel.clock". The panel-to-agent records (run, cancel, status) are
// shared vocabulary only.
//
// Measurement records: see line_task_records.hpp for the field forms.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"
#include "varnel/protocol/identifiers.hpp"

namespace varnel {

// "varnel.test.phase", agent to probe.
struct TestPhaseStartParams {
  // Recorded with the phase so that an abort finds it.
  varnel::TestId TestId;
  std::int32_t Phase = 0;
  std::optional<std::string> Kind = std::string();
  std::optional<boost::json::object> Params = boost::json::object();
  // The phase's stream key on the data plane, and its key while it runs.
  std::uint32_t StreamId = 0;
  // Planned length; the kind's own duration parameter governs the block.
  std::int32_t DurationS = 0;
  std::int32_t Port = 0;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("test_id", &TestPhaseStartParams::TestId),
      dravin::json::Member("phase", &TestPhaseStartParams::Phase),
      dravin::json::Member("kind", &TestPhaseStartParams::Kind),
      dravin::json::Member("params", &TestPhaseStartParams::Params),
      dravin::json::Member("stream_id", &TestPhaseStartParams::StreamId),
      dravin::json::Member("duration_s", &TestPhaseStartParams::DurationS),
      dravin::json::Member("port", &TestPhaseStartParams::Port));
};

// A refusal is this answer with false, not an error.
struct TestPhaseStartResult {
  bool Accepted = false;

  static constexpr auto JsonMembers =
      std::make_tuple(dravin::json::Member("accepted", &TestPhaseStartResult::Accepted));
};

// "varnel.test.phase_end", agent to probe.
struct TestPhaseEndParams {
  varnel::TestId TestId;
  std::int32_t Phase = 0;
  // Selects the running phase.
  std::uint32_t StreamId = 0;
  // What the agent sent in the phase, for the block's final flush.
  std::int64_t SentCount = 0;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("test_id", &TestPhaseEndParams::TestId),
      dravin::json::Member("phase", &TestPhaseEndParams::Phase),
      dravin::json::Member("stream_id", &TestPhaseEndParams::StreamId),
      dravin::json::Member("sent_count", &TestPhaseEndParams::SentCount));
};

struct TestPhaseEndResult {
  // Fragments the final flush handed to the shipper; 0 when no phase runs
  // under the stream id.
  std::int32_t Fragments = 0;

  static constexpr auto JsonMembers =
      std::make_tuple(dravin::json::Member("fragments", &TestPhaseEndResult::Fragments));
};

// "varnel.test.abort": every running phase of the test stops without a
// final flush.
struct TestAbortParams {
  varnel::TestId TestId;

  static constexpr auto JsonMembers = std::make_tuple(dravin::json::Member("test_id", &TestAbortParams::TestId));
};

// "varnel.clock", probe to agent: the probe's monotonic microseconds.
struct ClockParams {
  std::int64_t ProbeMonoUs = 0;

  static constexpr auto JsonMembers = std::make_tuple(dravin::json::Member("probe_mono_us", &ClockParams::ProbeMonoUs));
};

// The agent's monotonic microseconds when it answered.
struct ClockResult {
  std::int64_t AgentMonoUs = 0;

  static constexpr auto JsonMembers = std::make_tuple(dravin::json::Member("agent_mono_us", &ClockResult::AgentMonoUs));
};

// One phase of a test plan.
struct TestPhase {
  std::optional<std::string> Kind = std::string();
  std::optional<boost::json::object> Params = boost::json::object();
  std::int32_t DurationS = 0;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("kind", &TestPhase::Kind),
      dravin::json::Member("params", &TestPhase::Params),
      dravin::json::Member("duration_s", &TestPhase::DurationS));
};

// "varnel.test.run", panel to agent.
struct TestRunParams {
  std::optional<std::string> IpVersion = std::string("ipv4");
  varnel::TestId TestId;
  // The probe to test against.
  varnel::ProbeId ProbeId;
  std::optional<std::string> Plan = std::string();
  std::optional<std::vector<TestPhase>> Phases = std::vector<TestPhase>();

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("ip_version", &TestRunParams::IpVersion),
      dravin::json::Member("test_id", &TestRunParams::TestId),
      dravin::json::Member("probe_id", &TestRunParams::ProbeId),
      dravin::json::Member("plan", &TestRunParams::Plan),
      dravin::json::Member("phases", &TestRunParams::Phases));
};

struct TestRunResult {
  bool Accepted = false;

  static constexpr auto JsonMembers = std::make_tuple(dravin::json::Member("accepted", &TestRunResult::Accepted));
};

// "varnel.test.cancel", panel to agent.
struct TestCancelParams {
  varnel::TestId TestId;

  static constexpr auto JsonMembers = std::make_tuple(dravin::json::Member("test_id", &TestCancelParams::TestId));
};

// "varnel.test.status", agent to panel.
struct TestStatusParams {
  varnel::TestId TestId;
  std::optional<std::string> Status = std::string();
  std::optional<std::int32_t> Phase;
  std::optional<std::string> ErrorCode;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("test_id", &TestStatusParams::TestId),
      dravin::json::Member("status", &TestStatusParams::Status),
      dravin::json::Member("phase", &TestStatusParams::Phase),
      dravin::json::Member("error_code", &TestStatusParams::ErrorCode));
};

}  // namespace varnel
