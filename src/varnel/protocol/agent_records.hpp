/*
 * Plain data structures that the JSON mapping reads and writes through one table per type. Each
 * struct gives its fields their starting values, then pairs each JSON name with a pointer to its
 * field in the JsonMembers tuple; nothing here validates or computes. The records nest: a hello
 * can carry the agent's limits, a heartbeat a list of connected probes and an event a single one.
 * A new field needs both a declaration and a tuple entry, because the table does not pick up a
 * bare declaration.
 */
#pragma once
// What an agent says to the panel and the panel to an agent about its
// probes. No code of this node produces or consumes them; they keep the
// test agent, the panel and the probe on one vocabulary.
//
// Measurement records: see line_task_records.hpp for the field forms.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"
#include "varnel/protocol/identifiers.hpp"
#include "varnel/protocol/node_status_records.hpp"

namespace varnel {

// An agent's own limits.
struct LocalLimits {
  // A double, so a limit such as 2.5 keeps its fraction; the packet limit below holds whole
  // numbers only.
  double MaxTotalMbps = 0;
  std::int64_t MaxTotalPps = 0;
  // Address ranges in CIDR notation.
  std::optional<TextList> AllowedTargetCidrs = TextList();
  // Starts at 1, while both rates above start at 0, so an unfilled record still names one test.
  std::int32_t MaxConcurrentTests = 1;

  // A pointer to member can only name a member declared above it, so the tuple stays below the
  // fields. Its order is the written order and its texts are the wire names: renaming a C++ member
  // changes nothing for the other side, changing a text does.
  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("max_total_mbps", &LocalLimits::MaxTotalMbps),
      dravin::json::Member("max_total_pps", &LocalLimits::MaxTotalPps),
      dravin::json::Member("allowed_target_cidrs", &LocalLimits::AllowedTargetCidrs),
      dravin::json::Member("max_concurrent_tests", &LocalLimits::MaxConcurrentTests));
};

// The metadata of an agent's hello.
struct AgentHelloMeta {
  // Without a default the list starts as none, which is not the same as an empty list;
  // AllowedTargetCidrs above starts empty instead.
  std::optional<TextList> Owners;
  std::optional<Ipv6Diagnostic> Ipv6;
  // A plain bool, so an unfilled record says false and cannot say "unknown". Nothing links it to
  // the diagnostic above; the two have to be set separately.
  bool Ipv6Supported = false;
  std::optional<PlatformInfo> Platform;
  std::optional<std::string> TlsPubkey;
  std::optional<TextList> Addresses;
  // The port on which the agent accepts probes.
  std::optional<std::int32_t> ProbeTcpPort;
  // Several UDP ports can be named, against the single TCP port above.
  std::optional<std::vector<std::int32_t>> ProbeUdpPorts;
  // The type is qualified because the member has the same name: C++ does not allow a name to
  // change its meaning inside a class.
  std::optional<varnel::LocalLimits> LocalLimits;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("owners", &AgentHelloMeta::Owners),
      dravin::json::Member("ipv6", &AgentHelloMeta::Ipv6),
      dravin::json::Member("ipv6_supported", &AgentHelloMeta::Ipv6Supported),
      dravin::json::Member("platform", &AgentHelloMeta::Platform),
      dravin::json::Member("tls_pubkey", &AgentHelloMeta::TlsPubkey),
      dravin::json::Member("addresses", &AgentHelloMeta::Addresses),
      dravin::json::Member("probe_tcp_port", &AgentHelloMeta::ProbeTcpPort),
      dravin::json::Member("probe_udp_ports", &AgentHelloMeta::ProbeUdpPorts),
      dravin::json::Member("local_limits", &AgentHelloMeta::LocalLimits));
};

// One probe connected to an agent.
struct ConnectedProbe {
  // A record built without a version counts as IPv4, but the field can still hold none, so readers
  // check before using it.
  std::optional<std::string> IpVersion = std::string("ipv4");
  // Until it is set, the identifier has no text and is written as null, not as "".
  ProbeId Id;
  std::optional<std::string> Version;
  std::optional<std::string> Remote;
  // When the connection began, UTC milliseconds.
  std::int64_t SinceUtcMs = 0;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("ip_version", &ConnectedProbe::IpVersion),
      dravin::json::Member("id", &ConnectedProbe::Id),
      dravin::json::Member("version", &ConnectedProbe::Version),
      dravin::json::Member("remote", &ConnectedProbe::Remote),
      dravin::json::Member("since_utc_ms", &ConnectedProbe::SinceUtcMs));
};

// The extra of every agent heartbeat.
struct AgentHeartbeatExtra {
  std::optional<Ipv6Diagnostic> Ipv6;
  // A number of its own, not derived from the length of the list below; the code that fills the
  // record sets both.
  std::int32_t Sessions = 0;
  // Starts as an empty list, so a fresh record says that no probe is connected instead of leaving
  // the list out.
  std::optional<std::vector<ConnectedProbe>> Probes = std::vector<ConnectedProbe>();
  std::int64_t PpsIn = 0;
  std::int64_t PpsOut = 0;
  std::int64_t DroppedInvalid = 0;
  std::int64_t DroppedRateLimited = 0;
  std::int64_t QueueBytes = 0;
  std::optional<UpdateStatus> Update;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("ipv6", &AgentHeartbeatExtra::Ipv6),
      dravin::json::Member("sessions", &AgentHeartbeatExtra::Sessions),
      dravin::json::Member("probes", &AgentHeartbeatExtra::Probes),
      dravin::json::Member("pps_in", &AgentHeartbeatExtra::PpsIn),
      dravin::json::Member("pps_out", &AgentHeartbeatExtra::PpsOut),
      dravin::json::Member("dropped_invalid", &AgentHeartbeatExtra::DroppedInvalid),
      dravin::json::Member("dropped_rate_limited", &AgentHeartbeatExtra::DroppedRateLimited),
      dravin::json::Member("queue_bytes", &AgentHeartbeatExtra::QueueBytes),
      dravin::json::Member("update", &AgentHeartbeatExtra::Update));
};

// "varnel.event", agent to panel.
struct AgentEventParams {
  // Optional, so an event can also be sent without naming a probe.
  std::optional<ConnectedProbe> Probe;
  // Starts as the empty text, whereas Detail starts as none: an event without a kind still carries
  // the field.
  std::optional<std::string> Kind = std::string();
  std::int64_t AtUtcMs = 0;
  std::optional<std::string> Detail;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("probe", &AgentEventParams::Probe),
      dravin::json::Member("kind", &AgentEventParams::Kind),
      dravin::json::Member("at_utc_ms", &AgentEventParams::AtUtcMs),
      dravin::json::Member("detail", &AgentEventParams::Detail));
};

// "varnel.host", agent to panel: every measure is left out when absent.
struct HostSnapshot {
  // Absent and zero differ for each measure here: an idle link has a NetRxBps of 0, an unmeasured
  // one has no value. Storing 0 for a reading that failed would lose that difference.
  std::optional<double> CpuPercent;
  std::optional<std::int64_t> MemUsed;
  std::optional<std::int64_t> MemTotal;
  std::optional<std::int64_t> DiskUsed;
  std::optional<std::int64_t> DiskTotal;
  std::optional<std::int64_t> NetRxTotal;
  std::optional<std::int64_t> NetTxTotal;
  std::optional<std::int64_t> NetRxBps;
  std::optional<std::int64_t> NetTxBps;
  std::optional<std::int64_t> NetLinkMbps;
  std::optional<std::int64_t> UptimeS;
  // When the snapshot was taken, UTC milliseconds.
  std::int64_t AtUtcMs = 0;

  // The time is the one member that is not optional, so even a snapshot without measures writes
  // it.
  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("cpu_percent", &HostSnapshot::CpuPercent),
      dravin::json::Member("mem_used", &HostSnapshot::MemUsed),
      dravin::json::Member("mem_total", &HostSnapshot::MemTotal),
      dravin::json::Member("disk_used", &HostSnapshot::DiskUsed),
      dravin::json::Member("disk_total", &HostSnapshot::DiskTotal),
      dravin::json::Member("net_rx_total", &HostSnapshot::NetRxTotal),
      dravin::json::Member("net_tx_total", &HostSnapshot::NetTxTotal),
      dravin::json::Member("net_rx_bps", &HostSnapshot::NetRxBps),
      dravin::json::Member("net_tx_bps", &HostSnapshot::NetTxBps),
      dravin::json::Member("net_link_mbps", &HostSnapshot::NetLinkMbps),
      dravin::json::Member("uptime_s", &HostSnapshot::UptimeS),
      dravin::json::Member("at_utc_ms", &HostSnapshot::AtUtcMs));
};

// An agent's metadata at enrollment.
struct AgentEnrollMeta {
  // A plain number with a default, where the port in the hello is optional: enrollment states a
  // TCP port even if nobody set one.
  std::int32_t ProbeTcpPort = 7443;
  // The braces make a list with the single element 7443; parentheses would make 7443 elements of
  // value zero.
  std::optional<std::vector<std::int32_t>> ProbeUdpPorts = std::vector<std::int32_t>{7443};
  std::optional<std::string> PublicHost;
  // Measurement kind names.
  std::optional<TextList> Kinds = TextList();

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("probe_tcp_port", &AgentEnrollMeta::ProbeTcpPort),
      dravin::json::Member("probe_udp_ports", &AgentEnrollMeta::ProbeUdpPorts),
      dravin::json::Member("public_host", &AgentEnrollMeta::PublicHost),
      dravin::json::Member("kinds", &AgentEnrollMeta::Kinds));
};

// "varnel.probe.disconnect", panel to agent.
struct ProbeDisconnectParams {
  // Qualified for the same reason as LocalLimits in the hello. The default identifier has no text
  // and so names no probe.
  varnel::ProbeId ProbeId;

  static constexpr auto JsonMembers =
      std::make_tuple(dravin::json::Member("probe_id", &ProbeDisconnectParams::ProbeId));
};

}  // namespace varnel
