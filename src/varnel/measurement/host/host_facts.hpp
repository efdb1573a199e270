#pragma once
// How ready the host is for IPv6 measurements and what it runs on, built
// afresh on every call (the probe diagnoses on every hello and heartbeat).
// The rules are plain functions of injected facts; the reads of the live
// system sit in ipv6_interfaces.hpp, host_files.hpp and platform_description.hpp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "varnel/measurement/host/ipv6_interfaces.hpp"
#include "varnel/protocol/node_status_records.hpp"

namespace varnel {

// The environment variables that the application reads on every call and
// hands to DiagnoseIpv6.
inline constexpr std::string_view kNetworkScopeVariable = "VARNEL_NETWORK_SCOPE";
inline constexpr std::string_view kHostProcVariable = "HOST_PROC";

// Where the live reads look. The defaults are the real files; tests point
// them at a fixture.
struct HostPaths {
  // Files whose presence tells that the probe runs in a container.
  std::vector<std::filesystem::path> ContainerMarkers = {"/run/.containerenv", "/.dockerenv"};
  Ipv6Interfaces::Sources Network;
  std::filesystem::path OsRelease = "/etc/os-release";
};

// Everything an IPv6 verdict is decided from.
struct Ipv6Facts {
  bool SocketSupported = false;
  // The probe's own network; both none when IPv6 is not supported or the
  // interfaces could not be enumerated.
  Ipv6NetworkAnswers Own;
  // "host" or "container".
  std::string Scope = std::string(network_scopes::Host);
  // The host outside the probe's network: the own answers in "host"
  // scope, read through the host's process information in "container"
  // scope, none when unreadable.
  Ipv6NetworkAnswers Host;
};

class HostFacts {
 public:
  // A fresh diagnosis. `scope` is the value of VARNEL_NETWORK_SCOPE and
  // `hostProc` that of HOST_PROC, none when unset. Failures to enumerate
  // the interfaces give unknown answers; other failures are passed on.
  static Ipv6Diagnostic DiagnoseIpv6(std::optional<bool> listening, std::optional<std::string_view> scope,
                                     std::optional<std::string_view> hostProc);
  static Ipv6Diagnostic DiagnoseIpv6(std::optional<bool> listening, std::optional<std::string_view> scope,
                                     std::optional<std::string_view> hostProc, const HostPaths& paths);

  // Gathers the facts of a diagnosis from the live system.
  static Ipv6Facts ReadIpv6Facts(std::optional<std::string_view> scope, std::optional<std::string_view> hostProc,
                                 const HostPaths& paths);

  // The record for a set of facts: the verdict of ClassifyIpv6, then the
  // scope and the host answers, and in "container" scope
  // "container_network_not_ready" when only the host has a global address.
  static Ipv6Diagnostic Decide(std::optional<bool> listening, const Ipv6Facts& facts);

  // The first state that applies: "unsupported", "no_global_address",
  // "not_listening", "no_default_route", "ready", otherwise "unknown". An
  // unknown listening state does not keep the state from "ready". The
  // scope stays "unknown".
  static Ipv6Diagnostic ClassifyIpv6(bool socketSupported, std::optional<bool> listening,
                                     std::optional<bool> hasGlobalAddress, std::optional<bool> hasDefaultRoute);

  // The given scope when it is exactly "host" or "container"; otherwise
  // "container" when a marker file exists, else "host".
  static std::string ResolveScope(std::optional<std::string_view> given,
                                  const std::vector<std::filesystem::path>& markers);

  // Global unicast: inside 2000::/3. False for every IPv4 address.
  static bool IsGlobalIpv6(const boost::asio::ip::address& address);
  static bool IsGlobalIpv6(const boost::asio::ip::address_v6& address);

  // The operating system, architecture and build of this program.
  static PlatformInfo DescribePlatform();
  static PlatformInfo DescribePlatform(const HostPaths& paths);
};

}  // namespace varnel
