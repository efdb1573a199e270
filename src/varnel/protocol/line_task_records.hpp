#pragma once
// Whom to measure and what to measure continuously: the panel's agent list
// ("probe_agents"), an agent's line-task set ("line_task_set"), and the
// agent's own task plan, which this node never produces or consumes but
// shares as vocabulary.
//
// Measurement records: plain structures whose constructor sets the declared
// defaults; texts, lists, maps and nested records are optional (none is left
// out when written, JSON null reads as none). Consumers treat a none list or
// map as empty.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"
#include "dravin/core/node_id.hpp"
#include "dravin/core/signed_statement_dto.hpp"
#include "varnel/protocol/identifiers.hpp"

namespace varnel {

// The state document names.
inline constexpr std::string_view kProbeAgentsState = "probe_agents";
inline constexpr std::string_view kLineTaskSetState = "line_task_set";

// One agent a probe must connect to: an IPv4 target when "host" is not
// blank, an IPv6 one when "ipv6_host" is not blank.
struct AgentEndpoint {
  std::optional<std::string> Ipv6Host;
  dravin::NodeId AgentId;
  // Display name only.
  std::optional<std::string> Name = std::string();
  std::optional<std::string> Host = std::string();
  // The peer link's TCP port.
  std::int32_t TcpPort = 0;
  std::optional<std::vector<std::int32_t>> UdpPorts = std::vector<std::int32_t>();
  // base64 of the agent's DER SubjectPublicKeyInfo: the knock key is derived
  // from it and the agent's certificate pinned by it.
  std::optional<std::string> PublicKey = std::string();

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("ipv6_host", &AgentEndpoint::Ipv6Host),
      dravin::json::Member("agent_id", &AgentEndpoint::AgentId),
      dravin::json::Member("name", &AgentEndpoint::Name),
      dravin::json::Member("host", &AgentEndpoint::Host),
      dravin::json::Member("tcp_port", &AgentEndpoint::TcpPort),
      dravin::json::Member("udp_ports", &AgentEndpoint::UdpPorts),
      dravin::json::Member("public_key", &AgentEndpoint::PublicKey));
};

// State "probe_agents", panel to probe.
struct ProbeAgentList {
  // Compared with the last applied version.
  std::int64_t Version = 0;
  std::optional<std::vector<AgentEndpoint>> Agents = std::vector<AgentEndpoint>();
  // The operator-set chain, oldest statement first; handed to the trust
  // anchor before the agents are taken.
  std::optional<std::vector<dravin::SignedStatementDto>> TrustChain;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("version", &ProbeAgentList::Version),
      dravin::json::Member("agents", &ProbeAgentList::Agents),
      dravin::json::Member("trust_chain", &ProbeAgentList::TrustChain));
};

// One standing measurement against the agent that sent it.
struct LineTask {
  varnel::TaskId Id;
  std::optional<std::string> Kind = std::string();
  // The kind's parameters by name, values as given.
  std::optional<boost::json::object> Params = boost::json::object();
  // Tags this task's data-plane traffic.
  std::uint32_t StreamId = 0;
  // The agent's data-plane port for this task.
  std::int32_t Port = 0;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("id", &LineTask::Id),
      dravin::json::Member("kind", &LineTask::Kind),
      dravin::json::Member("params", &LineTask::Params),
      dravin::json::Member("stream_id", &LineTask::StreamId),
      dravin::json::Member("port", &LineTask::Port));
};

// State "line_task_set", agent to probe: the complete set wanted now.
struct LineTaskSet {
  // The agent's own version; the probe acknowledges the sync's version.
  std::int64_t Version = 0;
  std::optional<std::vector<LineTask>> Tasks = std::vector<LineTask>();
  std::optional<std::vector<std::int32_t>> UdpPorts = std::vector<std::int32_t>();
  std::optional<std::vector<std::int32_t>> TcpPorts = std::vector<std::int32_t>();

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("version", &LineTaskSet::Version),
      dravin::json::Member("tasks", &LineTaskSet::Tasks),
      dravin::json::Member("udp_ports", &LineTaskSet::UdpPorts),
      dravin::json::Member("tcp_ports", &LineTaskSet::TcpPorts));
};

// One task of an agent's plan.
struct TaskSpec {
  varnel::TaskId Id;
  std::optional<std::string> Scope = std::string("line");
  std::optional<std::string> Kind = std::string();
  std::optional<std::string> Target;
  std::optional<boost::json::object> Params = boost::json::object();
  std::optional<std::string> Schedule = std::string("continuous");
  bool Enabled = true;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("id", &TaskSpec::Id),
      dravin::json::Member("scope", &TaskSpec::Scope),
      dravin::json::Member("kind", &TaskSpec::Kind),
      dravin::json::Member("target", &TaskSpec::Target),
      dravin::json::Member("params", &TaskSpec::Params),
      dravin::json::Member("schedule", &TaskSpec::Schedule),
      dravin::json::Member("enabled", &TaskSpec::Enabled));
};

// A probe an agent may serve. Its key member is "pubkey", unlike the agent
// list's "public_key".
struct PeerSpec {
  varnel::ProbeId ProbeId;
  std::optional<std::string> Pubkey = std::string();

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("probe_id", &PeerSpec::ProbeId),
      dravin::json::Member("pubkey", &PeerSpec::Pubkey));
};

// An agent's task plan, panel to agent.
struct TaskSet {
  std::int64_t Version = 0;
  std::optional<std::vector<TaskSpec>> Tasks = std::vector<TaskSpec>();
  std::optional<std::vector<PeerSpec>> Peers = std::vector<PeerSpec>();
  std::optional<std::vector<dravin::SignedStatementDto>> TrustChain;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("version", &TaskSet::Version),
      dravin::json::Member("tasks", &TaskSet::Tasks),
      dravin::json::Member("peers", &TaskSet::Peers),
      dravin::json::Member("trust_chain", &TaskSet::TrustChain));
};

}  // namespace varnel
