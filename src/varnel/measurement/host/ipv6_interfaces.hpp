#pragma once
// What the IPv6 diagnosis needs to know about a network stack, read from
// Linux in thin functions and summed up by a pure rule, so the rule is
// tested from plain values and the reads against real interfaces.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

namespace varnel {

// One network interface as the diagnosis sees it.
struct Ipv6Interface {
  std::string Name;
  // Operationally up: carrier present and administratively up.
  bool Up = false;
  bool Loopback = false;
  std::vector<boost::asio::ip::address_v6> Addresses;
  // Next hops of the IPv6 default routes leaving through this interface.
  std::vector<boost::asio::ip::address_v6> Gateways;

  bool operator==(const Ipv6Interface&) const = default;
};

// The two questions asked of one network stack; none when it could not be
// examined.
struct Ipv6NetworkAnswers {
  std::optional<bool> HasGlobalAddress;
  std::optional<bool> HasDefaultRoute;

  bool operator==(const Ipv6NetworkAnswers&) const = default;
};

// One row of a kernel IPv6 route table (the text form of
// /proc/<pid>/net/ipv6_route).
struct Ipv6Route {
  boost::asio::ip::address_v6 Destination;
  unsigned DestinationPrefix = 0;
  boost::asio::ip::address_v6 NextHop;
  unsigned Flags = 0;
  std::string Device;

  bool operator==(const Ipv6Route&) const = default;
};

// One row of a kernel IPv6 address table (/proc/<pid>/net/if_inet6).
struct Ipv6AddressEntry {
  boost::asio::ip::address_v6 Address;
  unsigned Flags = 0;
  std::string Device;

  bool operator==(const Ipv6AddressEntry&) const = default;
};

class Ipv6Interfaces {
 public:
  // Where the own stack's facts are read; the defaults are the live ones.
  struct Sources {
    // One directory per interface, each with its "operstate".
    std::filesystem::path InterfaceStates = "/sys/class/net";
    std::filesystem::path RouteTable = "/proc/net/ipv6_route";
  };

  // Whether the kernel offers IPv6 sockets at all.
  static bool SocketSupported();

  // The interfaces of the calling process's network namespace; none when
  // they cannot be enumerated.
  static std::optional<std::vector<Ipv6Interface>> ReadOwn(const Sources& sources);

  // The interfaces of the host outside a container, from the process
  // information of its first process below `hostProc` (that process lives
  // in the host's network namespace). The kernel's tables there do not say
  // whether a link is up: an address counts once it has passed duplicate
  // address detection. None when the tables cannot be read.
  static std::optional<std::vector<Ipv6Interface>> ReadHost(const std::filesystem::path& hostProc);

  // The answers for a set of interfaces: only interfaces that are up and
  // not loopback count.
  static Ipv6NetworkAnswers Summarize(const std::vector<Ipv6Interface>& interfaces);
  // None gives both answers as none.
  static Ipv6NetworkAnswers Summarize(const std::optional<std::vector<Ipv6Interface>>& interfaces);

  // Table parsers; rows that do not parse are skipped.
  static std::vector<Ipv6Route> ParseRouteTable(std::string_view text);
  static std::optional<Ipv6Route> ParseRouteLine(std::string_view line);
  // The rows of a route table file that give a default gateway, read as
  // the file streams: a host with a full routing table has some hundred
  // thousand rows, of which the diagnosis uses a handful. None when the
  // table cannot be read.
  static std::optional<std::vector<Ipv6Route>> ReadDefaultRoutes(const std::filesystem::path& table);
  static std::vector<Ipv6AddressEntry> ParseAddressTable(std::string_view text);
  // The next hop of a usable default route, or none: "::/0", up, not a
  // reject route, and a next hop other than "::".
  static std::optional<boost::asio::ip::address_v6> DefaultGateway(const Ipv6Route& route);
};

}  // namespace varnel
