/*
 * Turns facts about the network stack into one IPv6 verdict and gathers the platform record. A
 * diagnosis has two steps: ReadIpv6Facts touches the live system, then Decide works from those
 * facts alone, taking the state from ClassifyIpv6 and adding the scope and the host answers. The
 * overloads without paths forward with a default HostPaths. Nothing is kept between calls.
 */
#include "varnel/measurement/host/host_facts.hpp"

#include "varnel/measurement/host/host_files.hpp"
#include "varnel/measurement/host/platform_description.hpp"

namespace varnel {

Ipv6Diagnostic HostFacts::DiagnoseIpv6(std::optional<bool> listening, std::optional<std::string_view> scope,
                                       std::optional<std::string_view> hostProc) {
  return DiagnoseIpv6(listening, scope, hostProc, HostPaths{});
}

Ipv6Diagnostic HostFacts::DiagnoseIpv6(std::optional<bool> listening, std::optional<std::string_view> scope,
                                       std::optional<std::string_view> hostProc, const HostPaths& paths) {
  return Decide(listening, ReadIpv6Facts(scope, hostProc, paths));
}

Ipv6Facts HostFacts::ReadIpv6Facts(std::optional<std::string_view> scope, std::optional<std::string_view> hostProc,
                                   const HostPaths& paths) {
  Ipv6Facts facts;
  facts.SocketSupported = Ipv6Interfaces::SocketSupported();
  // Without socket support Own keeps both answers at none, so the interfaces are not even
  // enumerated.
  if (facts.SocketSupported) facts.Own = Ipv6Interfaces::Summarize(Ipv6Interfaces::ReadOwn(paths.Network));
  facts.Scope = ResolveScope(scope, paths.ContainerMarkers);
  if (facts.Scope == network_scopes::Host) {
    // In host scope the probe already sees the host's network, so hostProc is ignored. In
    // container scope an unset or empty hostProc leaves the host answers at none.
    facts.Host = facts.Own;
  } else if (hostProc && !hostProc->empty()) {
    facts.Host = Ipv6Interfaces::Summarize(Ipv6Interfaces::ReadHost(std::filesystem::path(*hostProc)));
  }
  return facts;
}

Ipv6Diagnostic HostFacts::Decide(std::optional<bool> listening, const Ipv6Facts& facts) {
  const bool supported = facts.SocketSupported;
  Ipv6Diagnostic diagnostic = ClassifyIpv6(supported, listening, supported ? facts.Own.HasGlobalAddress : std::nullopt,
                                           supported ? facts.Own.HasDefaultRoute : std::nullopt);
  diagnostic.NetworkScope = facts.Scope;
  diagnostic.HostHasGlobalAddress = facts.Host.HasGlobalAddress;
  diagnostic.HostHasDefaultRoute = facts.Host.HasDefaultRoute;
  // A none compares unequal to both true and false, so an unknown answer never triggers this
  // override. An own answer of false means ClassifyIpv6 chose NoGlobalAddress, the one state
  // replaced here.
  if (facts.Scope == network_scopes::Container && diagnostic.HasGlobalAddress == false &&
      diagnostic.HostHasGlobalAddress == true) {
    diagnostic.State = std::string(ipv6_states::ContainerNetworkNotReady);
  }
  return diagnostic;
}

Ipv6Diagnostic HostFacts::ClassifyIpv6(bool socketSupported, std::optional<bool> listening,
                                       std::optional<bool> hasGlobalAddress, std::optional<bool> hasDefaultRoute) {
  Ipv6Diagnostic diagnostic;
  diagnostic.SocketSupported = socketSupported;
  diagnostic.Listening = listening;
  diagnostic.HasGlobalAddress = hasGlobalAddress;
  diagnostic.HasDefaultRoute = hasDefaultRoute;
  std::string_view state = ipv6_states::Unknown;
  // The order decides which obstacle is reported: no global address and not listening together
  // give NoGlobalAddress. A none matches no branch, so a known address with an unknown route stays
  // Unknown unless listening is false.
  if (!socketSupported) {
    state = ipv6_states::Unsupported;
  } else if (hasGlobalAddress == false) {
    state = ipv6_states::NoGlobalAddress;
  } else if (listening == false) {
    state = ipv6_states::NotListening;
  } else if (hasDefaultRoute == false) {
    state = ipv6_states::NoDefaultRoute;
  } else if (hasGlobalAddress == true && hasDefaultRoute == true) {
    state = ipv6_states::Ready;
  }
  diagnostic.State = std::string(state);
  return diagnostic;
}

std::string HostFacts::ResolveScope(std::optional<std::string_view> given,
                                    const std::vector<std::filesystem::path>& markers) {
  // Any other value, such as an empty string or "Host", falls through to the marker files.
  if (given == network_scopes::Host || given == network_scopes::Container) return std::string(*given);
  for (const auto& marker : markers) {
    if (FileExists(marker)) return std::string(network_scopes::Container);
  }
  return std::string(network_scopes::Host);
}

bool HostFacts::IsGlobalIpv6(const boost::asio::ip::address& address) {
  return address.is_v6() && IsGlobalIpv6(address.to_v6());
}

bool HostFacts::IsGlobalIpv6(const boost::asio::ip::address_v6& address) {
  // The mask keeps the top three bits: 2001:: and 3fff:: both give 0x20, while fe80:: and fd00::
  // give 0xE0 and are refused.
  return (address.to_bytes()[0] & 0xE0) == 0x20;
}

PlatformInfo HostFacts::DescribePlatform() { return DescribePlatform(HostPaths{}); }

PlatformInfo HostFacts::DescribePlatform(const HostPaths& paths) {
  return PlatformDescription::Describe(PlatformDescription::ReadOsRelease(paths.OsRelease),
                                       PlatformDescription::MachineName());
}

}  // namespace varnel
