#pragma once
// The agents the probe connects to, one entry per agent and IP version, and
// their cache "agents.json" beside probe.json, so that the probe reconnects
// to its agents before the panel has answered.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"

namespace varnel {

inline constexpr std::string_view kIpv4 = "ipv4";
inline constexpr std::string_view kIpv6 = "ipv6";

// One agent over one IP version.
struct KnownAgent {
  // "ipv4" or "ipv6".
  std::string IpVersion = std::string(kIpv4);
  // The agent's node id.
  std::string AgentId;
  // Host name or address literal.
  std::string Host;
  std::int32_t TcpPort = 0;
  // base64 of the agent's DER SubjectPublicKeyInfo.
  std::string PublicKey;

  // The key of the agent's connection: agent id, "~", IP version. The two
  // IP versions of one agent are two connections.
  std::string PathKey() const { return AgentId + "~" + IpVersion; }

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("ip_version", &KnownAgent::IpVersion),
      dravin::json::Member("agent_id", &KnownAgent::AgentId),
      dravin::json::Member("host", &KnownAgent::Host),
      dravin::json::Member("tcp_port", &KnownAgent::TcpPort),
      dravin::json::Member("public_key", &KnownAgent::PublicKey));

  friend bool operator==(const KnownAgent&, const KnownAgent&) = default;
};

// "agents.json": the last accepted agent list with its version.
struct AgentsCache {
  static constexpr std::string_view FileName = "agents.json";

  std::int64_t Version = 0;
  // In list order; JSON null reads as no agents.
  std::vector<KnownAgent> Agents;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("version", &AgentsCache::Version),
      dravin::json::Member("agents", &AgentsCache::Agents));

  friend bool operator==(const AgentsCache&, const AgentsCache&) = default;
};

}  // namespace varnel
