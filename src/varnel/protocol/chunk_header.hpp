#pragma once
// The JSON header of a result chunk: what was measured (kind, line task or
// test phase, peers, parameters, time span, clock estimate) and how the
// columns are laid out. The chunk encoder fills and writes it; agents read it.
//
// Like every measurement record these are plain structures whose constructor
// sets the declared defaults. Texts, lists, maps and nested records are
// optional: none is left out when written and JSON null reads as none.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"
#include "dravin/core/node_id.hpp"
#include "varnel/protocol/identifiers.hpp"

namespace varnel {

// The clock estimate a chunk's timestamps relate to.
struct ChunkClock {
  std::int64_t AgentMonoUs = 0;
  std::int64_t UtcMs = 0;
  std::int64_t ProbeOffsetUs = 0;
  std::int64_t ProbeDriftPpb = 0;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("agent_mono_us", &ChunkClock::AgentMonoUs),
      dravin::json::Member("utc_ms", &ChunkClock::UtcMs),
      dravin::json::Member("probe_offset_us", &ChunkClock::ProbeOffsetUs),
      dravin::json::Member("probe_drift_ppb", &ChunkClock::ProbeDriftPpb));
};

// One column's layout: type, encoding and role as header texts.
struct ColumnHeader {
  std::optional<std::string> Name = std::string();
  std::optional<std::string> Type = std::string();
  std::optional<std::string> Enc = std::string("plain");
  bool Nullable = false;
  std::optional<std::string> Role;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("name", &ColumnHeader::Name),
      dravin::json::Member("type", &ColumnHeader::Type),
      dravin::json::Member("enc", &ColumnHeader::Enc),
      dravin::json::Member("nullable", &ColumnHeader::Nullable),
      dravin::json::Member("role", &ColumnHeader::Role));
};

// One stream's name, row count and columns.
struct StreamHeader {
  std::optional<std::string> Name = std::string();
  std::int32_t Count = 0;
  std::optional<std::vector<ColumnHeader>> Columns = std::vector<ColumnHeader>();

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("name", &StreamHeader::Name),
      dravin::json::Member("count", &StreamHeader::Count),
      dravin::json::Member("columns", &StreamHeader::Columns));
};

struct RawChunkHeader {
  std::optional<std::string> IpVersion = std::string("ipv4");
  varnel::ChunkId ChunkId;
  std::int32_t ContainerVersion = 1;
  std::optional<std::string> Kind = std::string();
  std::optional<varnel::TaskId> TaskId;
  std::optional<varnel::TestId> TestId;
  std::optional<std::int32_t> Phase;
  dravin::NodeId AgentId;
  std::optional<varnel::ProbeId> ProbeId;
  std::optional<std::string> Target;
  // The resolved kind parameters, in the order they were resolved.
  std::optional<boost::json::object> Params = boost::json::object();
  std::int32_t Port = 0;
  std::optional<std::string> Direction;
  // Unix milliseconds.
  std::int64_t StartUtcMs = 0;
  std::int32_t DurationMs = 0;
  bool Partial = false;
  std::optional<ChunkClock> Clock = ChunkClock();
  std::optional<std::vector<StreamHeader>> Streams = std::vector<StreamHeader>();

  // The series a chunk belongs to: "target:<task>" for a target task,
  // otherwise "line:<probe>", with ":ipv6" for the IPv6 line. Never written.
  std::string Series() const;

  // The written order is part of the header format: "ip_version" comes
  // last although it is the first member.
  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("chunk_id", &RawChunkHeader::ChunkId),
      dravin::json::Member("container_version", &RawChunkHeader::ContainerVersion),
      dravin::json::Member("kind", &RawChunkHeader::Kind),
      dravin::json::Member("task_id", &RawChunkHeader::TaskId),
      dravin::json::Member("test_id", &RawChunkHeader::TestId),
      dravin::json::Member("phase", &RawChunkHeader::Phase),
      dravin::json::Member("agent_id", &RawChunkHeader::AgentId),
      dravin::json::Member("probe_id", &RawChunkHeader::ProbeId),
      dravin::json::Member("target", &RawChunkHeader::Target),
      dravin::json::Member("params", &RawChunkHeader::Params),
      dravin::json::Member("port", &RawChunkHeader::Port),
      dravin::json::Member("direction", &RawChunkHeader::Direction),
      dravin::json::Member("start_utc_ms", &RawChunkHeader::StartUtcMs),
      dravin::json::Member("duration_ms", &RawChunkHeader::DurationMs),
      dravin::json::Member("partial", &RawChunkHeader::Partial),
      dravin::json::Member("clock", &RawChunkHeader::Clock),
      dravin::json::Member("streams", &RawChunkHeader::Streams),
      dravin::json::Member("ip_version", &RawChunkHeader::IpVersion));
};

}  // namespace varnel
