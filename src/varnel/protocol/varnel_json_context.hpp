#pragma once
// The JSON mapping of the measurement family: every measurement record,
// identifier and collection, and nothing else. Members without a value are
// left out; reading is strict (see dravin/core/json/json_mapping.hpp).
// Holds no state: any number of threads may read and write at once.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"
#include "dravin/core/node_id.hpp"
#include "dravin/core/signed_statement_dto.hpp"
#include "dravin/rpc/json_type_info.hpp"
#include "varnel/protocol/agent_records.hpp"
#include "varnel/protocol/chunk_header.hpp"
#include "varnel/protocol/identifiers.hpp"
#include "varnel/protocol/line_task_records.hpp"
#include "varnel/protocol/node_status_records.hpp"
#include "varnel/protocol/test_records.hpp"

namespace varnel {

// The types the mapping knows.
using VarnelJsonRecordTypes = std::tuple<
    // chunk header
    RawChunkHeader, StreamHeader, ColumnHeader, ChunkClock,
    // agent list and line tasks
    ProbeAgentList, AgentEndpoint, LineTaskSet, LineTask, TaskSet, TaskSpec, PeerSpec,
    // tests, phases and the clock
    TestPhaseStartParams, TestPhaseStartResult, TestPhaseEndParams, TestPhaseEndResult, TestAbortParams,
    ClockParams, ClockResult, TestPhase, TestRunParams, TestRunResult, TestCancelParams, TestStatusParams,
    // node status
    ProbeHelloMeta, ProbeHeartbeatExtra, Ipv6Diagnostic, PlatformInfo, UpdateStatus, UpdateAvailable,
    UpdateOfferParams, ScheduleParams,
    // agent side
    AgentHelloMeta, AgentHeartbeatExtra, ConnectedProbe, AgentEventParams, HostSnapshot, AgentEnrollMeta,
    LocalLimits, ProbeDisconnectParams,
    // the operator-set statements of the agent list's trust chain
    dravin::SignedStatementDto>;

using VarnelJsonCollectionTypes = std::tuple<
    boost::json::object, std::vector<dravin::SignedStatementDto>, std::vector<AgentEndpoint>,
    std::vector<ColumnHeader>, std::vector<ConnectedProbe>, std::vector<LineTask>, std::vector<PeerSpec>,
    std::vector<StreamHeader>, std::vector<TaskSpec>, std::vector<TestPhase>, std::vector<std::int32_t>, TextList>;

using VarnelJsonValueTypes = std::tuple<
    std::string, bool, std::int32_t, std::int64_t, std::uint32_t, double, boost::json::value, dravin::NodeId, ChunkId,
    ProbeId, TaskId, TestId, std::optional<bool>, std::optional<double>, std::optional<std::int32_t>,
    std::optional<std::int64_t>, std::optional<ProbeId>, std::optional<TaskId>, std::optional<TestId>>;

namespace detail {
template <class T, class Tuple>
struct InTuple;
template <class T, class... Ts>
struct InTuple<T, std::tuple<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

template <class T>
concept VarnelJsonType = detail::InTuple<T, VarnelJsonRecordTypes>::value ||
                         detail::InTuple<T, VarnelJsonCollectionTypes>::value ||
                         detail::InTuple<T, VarnelJsonValueTypes>::value;

class VarnelJsonContext : public dravin::JsonContext<VarnelJsonContext> {
 public:
  static constexpr dravin::json::Nulls NullPolicy = dravin::json::Nulls::Omit;

  template <class T>
  static constexpr bool Knows = VarnelJsonType<T>;

  static constexpr dravin::JsonTypeInfo<varnel::ClockParams> ClockParams{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::ClockResult> ClockResult{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::LineTaskSet> LineTaskSet{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::ProbeAgentList> ProbeAgentList{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::ProbeHeartbeatExtra> ProbeHeartbeatExtra{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::ProbeHelloMeta> ProbeHelloMeta{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::ScheduleParams> ScheduleParams{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::TestAbortParams> TestAbortParams{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::TestPhaseEndParams> TestPhaseEndParams{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::TestPhaseEndResult> TestPhaseEndResult{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::TestPhaseStartParams> TestPhaseStartParams{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::TestPhaseStartResult> TestPhaseStartResult{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::UpdateOfferParams> UpdateOfferParams{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::UpdateStatus> UpdateStatus{NullPolicy};

  static constexpr std::size_t kTypeCount = std::tuple_size_v<VarnelJsonRecordTypes> +
                                            std::tuple_size_v<VarnelJsonCollectionTypes> +
                                            std::tuple_size_v<VarnelJsonValueTypes>;

  // Reads throw JsonException; a null for an identifier fails with
  // "id must be a string".
  template <VarnelJsonType T>
  static T Read(std::string_view json) {
    return dravin::json::Read<T>(json);
  }
  template <VarnelJsonType T>
  static T Read(std::span<const std::uint8_t> utf8) {
    return dravin::json::Read<T>(utf8);
  }
  template <VarnelJsonType T>
  static T FromValue(const boost::json::value& value) {
    return dravin::json::FromValue<T>(value);
  }

  // Compact UTF-8; throws JsonException for a number that is not finite.
  template <VarnelJsonType T>
  static std::string Write(const T& value) {
    return dravin::json::Write(value, NullPolicy);
  }
  // As a parsed value, for embedding in another message.
  template <VarnelJsonType T>
  static boost::json::value ToValue(const T& value) {
    return dravin::json::ToValue(value, NullPolicy);
  }
};

static_assert(std::tuple_size_v<VarnelJsonRecordTypes> == 40);
static_assert(VarnelJsonContext::kTypeCount == 71);

}  // namespace varnel
