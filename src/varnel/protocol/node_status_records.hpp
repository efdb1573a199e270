#pragma once
// What a probe tells the panel about itself (hello metadata, heartbeat
// extra, IPv6 readiness, platform, updater status) and what the panel tells
// the probe about updates and restarts.
//
// Measurement records: see line_task_records.hpp for the field forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"

namespace varnel {

// A list of texts; a JSON null element is a none element.
using TextList = std::vector<std::optional<std::string>>;

// Where a node's network stack lives ("network_scope").
namespace network_scopes {
inline constexpr std::string_view Host = "host";
inline constexpr std::string_view Container = "container";
inline constexpr std::string_view Unknown = "unknown";
}  // namespace network_scopes

// The verdicts of an IPv6 diagnosis ("state").
namespace ipv6_states {
inline constexpr std::string_view Unsupported = "unsupported";
inline constexpr std::string_view NoGlobalAddress = "no_global_address";
inline constexpr std::string_view NotListening = "not_listening";
inline constexpr std::string_view NoDefaultRoute = "no_default_route";
inline constexpr std::string_view Ready = "ready";
inline constexpr std::string_view Unknown = "unknown";
inline constexpr std::string_view ContainerNetworkNotReady = "container_network_not_ready";
}  // namespace ipv6_states

// IPv6 readiness of a node. Each optional fact is left out when it was not
// examined.
struct Ipv6Diagnostic {
  bool SocketSupported = false;
  // A probe has no IPv6 listener and leaves this absent.
  std::optional<bool> Listening;
  std::optional<std::string> NetworkScope = std::string(network_scopes::Unknown);
  std::optional<bool> HostHasGlobalAddress;
  std::optional<bool> HostHasDefaultRoute;
  std::optional<bool> HasGlobalAddress;
  std::optional<bool> HasDefaultRoute;
  std::optional<std::string> State = std::string(ipv6_states::Unknown);

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("socket_supported", &Ipv6Diagnostic::SocketSupported),
      dravin::json::Member("listening", &Ipv6Diagnostic::Listening),
      dravin::json::Member("network_scope", &Ipv6Diagnostic::NetworkScope),
      dravin::json::Member("host_has_global_address", &Ipv6Diagnostic::HostHasGlobalAddress),
      dravin::json::Member("host_has_default_route", &Ipv6Diagnostic::HostHasDefaultRoute),
      dravin::json::Member("has_global_address", &Ipv6Diagnostic::HasGlobalAddress),
      dravin::json::Member("has_default_route", &Ipv6Diagnostic::HasDefaultRoute),
      dravin::json::Member("state", &Ipv6Diagnostic::State));
};

// What the node runs on.
struct PlatformInfo {
  // Operating-system family word.
  std::optional<std::string> Os = std::string("other");
  std::optional<std::string> Name;
  // "x86", "x64", "arm" or "arm64".
  std::optional<std::string> Arch;
  // Node software version and release tag.
  std::optional<std::string> Version;
  std::optional<std::string> Tag;
  std::optional<std::string> Commit;
  // ISO 8601 UTC with a trailing "Z".
  std::optional<std::string> BuiltAt;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("os", &PlatformInfo::Os),
      dravin::json::Member("name", &PlatformInfo::Name),
      dravin::json::Member("arch", &PlatformInfo::Arch),
      dravin::json::Member("version", &PlatformInfo::Version),
      dravin::json::Member("tag", &PlatformInfo::Tag),
      dravin::json::Member("commit", &PlatformInfo::Commit),
      dravin::json::Member("built_at", &PlatformInfo::BuiltAt));
};

// An update the external updater knows of.
struct UpdateAvailable {
  std::optional<std::string> Version;
  std::optional<std::string> Tag;
  std::optional<std::string> Digest;
  std::int64_t Seq = 0;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("version", &UpdateAvailable::Version),
      dravin::json::Member("tag", &UpdateAvailable::Tag),
      dravin::json::Member("digest", &UpdateAvailable::Digest),
      dravin::json::Member("seq", &UpdateAvailable::Seq));
};

// The updater's status file, passed on uninterpreted: members not listed
// here are dropped, the rest written back in this order.
struct UpdateStatus {
  std::optional<std::string> State = std::string();
  std::optional<std::string> Current;
  std::optional<UpdateAvailable> Available;
  std::optional<std::string> Error;
  std::int64_t At = 0;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("state", &UpdateStatus::State),
      dravin::json::Member("current", &UpdateStatus::Current),
      dravin::json::Member("available", &UpdateStatus::Available),
      dravin::json::Member("error", &UpdateStatus::Error),
      dravin::json::Member("at", &UpdateStatus::At));
};

// The metadata of the probe's hello.
struct ProbeHelloMeta {
  // Credential ids of the owner passkeys that are keys of the current
  // operator set; empty when there are none.
  std::optional<TextList> Owners;
  std::optional<Ipv6Diagnostic> Ipv6;
  std::optional<PlatformInfo> Platform;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("owners", &ProbeHelloMeta::Owners),
      dravin::json::Member("ipv6", &ProbeHelloMeta::Ipv6),
      dravin::json::Member("platform", &ProbeHelloMeta::Platform));
};

// The extra of every probe heartbeat.
struct ProbeHeartbeatExtra {
  std::optional<Ipv6Diagnostic> Ipv6;
  // Left out when the updater's status file is missing or unreadable.
  std::optional<UpdateStatus> Update;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("ipv6", &ProbeHeartbeatExtra::Ipv6),
      dravin::json::Member("update", &ProbeHeartbeatExtra::Update));
};

// "varnel.update.offer" (and the shape "varnel.update.apply" is read with).
struct UpdateOfferParams {
  std::optional<std::string> Manifest = std::string();
  std::optional<std::string> Signature = std::string();

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("manifest", &UpdateOfferParams::Manifest),
      dravin::json::Member("signature", &UpdateOfferParams::Signature));
};

// "varnel.schedule": the panel's daily restart time; none or blank clears it.
struct ScheduleParams {
  std::optional<std::string> RestartAt;

  static constexpr auto JsonMembers = std::make_tuple(dravin::json::Member("restart_at", &ScheduleParams::RestartAt));
};

}  // namespace varnel
