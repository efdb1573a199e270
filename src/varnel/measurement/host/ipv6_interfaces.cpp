/*
 * Collects the interfaces, addresses and default gateways of a network stack and reduces them to
 * two answers. ReadOwn asks the running system through getifaddrs and the interface state files,
 * while ReadHost rebuilds the same picture from the kernel's text tables of another process. Both
 * take their routes from ReadDefaultRoutes and join them to interfaces by name, so Summarize
 * applies one rule to either source. A source that cannot be read gives none for the whole list,
 * which Summarize turns into unknown answers instead of a false "no".
 */
#include "varnel/measurement/host/ipv6_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>

#include "dravin/core/file_descriptor.hpp"
#include "varnel/measurement/host/host_facts.hpp"
#include "varnel/measurement/host/host_files.hpp"

namespace varnel {

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::address_v6;

// Route flags of the kernel's route table.
constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteReject = 0x0200;
// Address flags of the kernel's address table.
constexpr unsigned kAddressDadFailed = 0x08;
constexpr unsigned kAddressTentative = 0x40;

constexpr std::string_view kOperState = "operstate";
constexpr std::string_view kOperStateUp = "up";
constexpr std::string_view kLoopbackName = "lo";
constexpr std::string_view kHostProcNet = "1/net";
constexpr std::string_view kAddressTableName = "if_inet6";
constexpr std::string_view kRouteTableName = "ipv6_route";

// The kernel's tables hold one row per route or address; a host with a
// full routing table has some hundred thousand rows of 150 bytes.
constexpr std::size_t kTableLimit = 64 * 1024 * 1024;
// The state is a single short word, so a larger file is not a state and ends up as unknown.
constexpr std::size_t kOperStateLimit = 64;
// A route row is some 150 bytes; a longer line is no route.
constexpr std::size_t kRouteLineLimit = 512;

// Splits at runs of spaces and tabs, so column padding gives no empty fields. The views point into
// `line`, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The whole text must be hexadecimal digits that fit an unsigned. "40" gives 64, while "0x40" is
// refused because parsing stops at the "x", and a value too large for unsigned is refused as well.
std::optional<unsigned> ParseHex(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// 32 hexadecimal digits, the kernel's form of an IPv6 address.
std::optional<address_v6> ParseAddress(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  address_v6::bytes_type bytes{};
  // Two digits make one byte in network order: text starting "2001" gives 0x20 and then 0x01.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = ParseHex(text.substr(2 * i, 2));
    if (!byte) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(*byte);
  }
  return address_v6(bytes);
}

// Frees the whole list at once, so entries and the names and addresses they point to are valid
// only while the owning pointer lives.
struct IfAddrsFree {
  void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

// Whether the interface's link is operationally up; none when its state
// cannot be read. An interface that vanished since the enumeration is
// down.
std::optional<bool> OperationallyUp(const fs::path& states, const std::string& name) {
  const SmallFile file = ReadSmallFile(states / name / kOperState, kOperStateLimit);
  if (file.Status == SmallFileStatus::Missing) return false;
  if (file.Status != SmallFileStatus::Read) return std::nullopt;
  std::string_view state = file.Bytes;
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.remove_suffix(1);
  // The file ends with a newline, which the loop above strips so that "up\n" matches. Any other
  // word, such as "down", is a known false, not none.
  return state == kOperStateUp;
}

// Adds each usable gateway to the interface of the same name. A route whose device is not in the
// list is dropped, and an interface with several default routes gets several gateways.
void AttachGateways(std::vector<Ipv6Interface>& interfaces, const std::vector<Ipv6Route>& routes) {
  for (const Ipv6Route& route : routes) {
    const auto gateway = Ipv6Interfaces::DefaultGateway(route);
    if (!gateway) continue;
    for (Ipv6Interface& candidate : interfaces) {
      if (candidate.Name == route.Device) candidate.Gateways.push_back(*gateway);
    }
  }
}

}  // namespace

bool Ipv6Interfaces::SocketSupported() {
  // Creating a datagram socket sends nothing and needs no address, so it tests just whether the
  // kernel knows the family.
  dravin::FileDescriptor fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.Get() >= 0) return true;
  // Only the kernel's refusal of the family says that IPv6 is missing; a
  // process out of descriptors or buffers says nothing about it.
  return errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT;
}

std::optional<std::vector<Ipv6Interface>> Ipv6Interfaces::ReadOwn(const Sources& sources) {
  ifaddrs* raw = nullptr;
  // On failure no list is handed over, so there is nothing to free before returning.
  if (::getifaddrs(&raw) != 0) return std::nullopt;
  const std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);

  // getifaddrs lists an interface once per address; the map keeps one
  // entry per name, in name order.
  std::map<std::string, Ipv6Interface> byName;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    Ipv6Interface& interface = byName[entry->ifa_name];
    interface.Name = entry->ifa_name;
    // Once any entry of the interface carries the flag, later entries cannot clear it.
    interface.Loopback = interface.Loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // An interface without an address has a null ifa_addr, and entries of other families still
    // register the interface by name.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 address{};
      // The pointer is typed as a generic sockaddr; copying the bytes avoids reading it through an
      // unrelated type.
      std::memcpy(&address, entry->ifa_addr, sizeof address);
      address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
      // The scope id is kept because a link-local address is ambiguous without its interface.
      interface.Addresses.emplace_back(bytes, address.sin6_scope_id);
    }
  }

  // Without the interface directory at all (a container without /sys)
  // no link's state is known, which is not the same as every link down.
  struct stat status {};
  if (::stat(sources.InterfaceStates.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;

  std::vector<Ipv6Interface> interfaces;
  interfaces.reserve(byName.size());
  for (auto& [name, interface] : byName) {
    const auto up = OperationallyUp(sources.InterfaceStates, name);
    // One unknown link makes the whole result none: leaving it out could report a missing address
    // that in fact sits on that interface.
    if (!up) return std::nullopt;
    interface.Up = *up;
    // Moves the entry out of the map, which is not used again after this loop.
    interfaces.push_back(std::move(interface));
  }

  const std::optional<std::vector<Ipv6Route>> routes = ReadDefaultRoutes(sources.RouteTable);
  // Returning the interfaces without their gateways would make Summarize report a definite lack of
  // a default route.
  if (!routes) return std::nullopt;
  AttachGateways(interfaces, *routes);
  return interfaces;
}

std::optional<std::vector<Ipv6Interface>> Ipv6Interfaces::ReadHost(const fs::path& hostProc) {
  // With a hostProc of "/host/proc" the tables are read from "/host/proc/1/net".
  const fs::path net = hostProc / kHostProcNet;
  const SmallFile addresses = ReadSmallFile(net / kAddressTableName, kTableLimit);
  if (addresses.Status != SmallFileStatus::Read) return std::nullopt;
  const std::optional<std::vector<Ipv6Route>> table = ReadDefaultRoutes(net / kRouteTableName);
  if (!table) return std::nullopt;

  std::vector<Ipv6Interface> interfaces;
  // Finds the interface by name or adds it. The reference holds only until the next call, since
  // adding another interface may move the vector's elements.
  const auto named = [&](std::string_view name) -> Ipv6Interface& {
    const auto found =
        std::find_if(interfaces.begin(), interfaces.end(), [&](const Ipv6Interface& i) { return i.Name == name; });
    if (found != interfaces.end()) return *found;
    Ipv6Interface& added = interfaces.emplace_back();
    added.Name = std::string(name);
    added.Up = true;
    // These tables carry no interface flags, so loopback is recognised by its name alone.
    added.Loopback = name == kLoopbackName;
    return added;
  };
  for (const Ipv6AddressEntry& entry : ParseAddressTable(addresses.Bytes)) {
    Ipv6Interface& interface = named(entry.Device);
    // Both flags must be clear: 0x80 passes, 0xC0 does not because it contains 0x40. The interface
    // stays listed even when its address is skipped.
    if ((entry.Flags & (kAddressTentative | kAddressDadFailed)) == 0) interface.Addresses.push_back(entry.Address);
  }
  // Registers devices that have a default route but no row in the address table. It must run
  // before AttachGateways, which would otherwise drop their gateways.
  for (const Ipv6Route& route : *table) named(route.Device);
  AttachGateways(interfaces, *table);
  return interfaces;
}

Ipv6NetworkAnswers Ipv6Interfaces::Summarize(const std::vector<Ipv6Interface>& interfaces) {
  // Starting from false makes an empty list a definite "no" to both questions, unlike none, which
  // means the stack could not be examined.
  Ipv6NetworkAnswers answers{false, false};
  for (const Ipv6Interface& interface : interfaces) {
    if (!interface.Up || interface.Loopback) continue;
    for (const address_v6& address : interface.Addresses) {
      // The two answers are independent: an address on one interface and a gateway on another
      // together give true for both.
      if (HostFacts::IsGlobalIpv6(address)) answers.HasGlobalAddress = true;
    }
    for (const address_v6& gateway : interface.Gateways) {
      if (!gateway.is_unspecified()) answers.HasDefaultRoute = true;
    }
  }
  return answers;
}

Ipv6NetworkAnswers Ipv6Interfaces::Summarize(const std::optional<std::vector<Ipv6Interface>>& interfaces) {
  return interfaces ? Summarize(*interfaces) : Ipv6NetworkAnswers{};
}

// Keeps each row that parses, whatever its destination, whereas ReadDefaultRoutes filters for
// usable default routes.
std::vector<Ipv6Route> Ipv6Interfaces::ParseRouteTable(std::string_view text) {
  std::vector<Ipv6Route> routes;
  for (const std::string& line : SplitLines(text)) {
    if (std::optional<Ipv6Route> route = ParseRouteLine(line)) routes.push_back(std::move(*route));
  }
  return routes;
}

std::optional<Ipv6Route> Ipv6Interfaces::ParseRouteLine(std::string_view line) {
  const auto fields = Fields(line);
  // The column count is checked before any index is used. Columns 0 and 1 hold the destination and
  // its prefix length, 4 the next hop, 8 the flags and 9 the device.
  if (fields.size() != 10) return std::nullopt;
  const auto destination = ParseAddress(fields[0]);
  // The prefix length is hexadecimal too: "40" means /64 and "00" means /0.
  const auto prefix = ParseHex(fields[1]);
  const auto nextHop = ParseAddress(fields[4]);
  const auto flags = ParseHex(fields[8]);
  if (!destination || !prefix || !nextHop || !flags) return std::nullopt;
  return Ipv6Route{*destination, *prefix, *nextHop, *flags, std::string(fields[9])};
}

std::optional<std::vector<Ipv6Route>> Ipv6Interfaces::ReadDefaultRoutes(const fs::path& table) {
  std::vector<Ipv6Route> routes;
  const SmallFileStatus status = ReadFileLines(table, kTableLimit, kRouteLineLimit, [&](std::string_view line) {
    std::optional<Ipv6Route> route = ParseRouteLine(line);
    // Filtering row by row keeps memory small however long the table is, because rejected rows are
    // gone before the next is read.
    if (route && DefaultGateway(*route)) routes.push_back(std::move(*route));
  });
  // Rows may have been collected before a read failed or passed the limit; that partial list is
  // discarded.
  if (status != SmallFileStatus::Read) return std::nullopt;
  return routes;
}

std::vector<Ipv6AddressEntry> Ipv6Interfaces::ParseAddressTable(std::string_view text) {
  std::vector<Ipv6AddressEntry> entries;
  for (const std::string& line : SplitLines(text)) {
    const auto fields = Fields(line);
    // Each row has six columns, of which 0 is the address, 4 the flags and 5 the device. The
    // others are not needed here.
    if (fields.size() != 6) continue;
    const auto address = ParseAddress(fields[0]);
    const auto flags = ParseHex(fields[4]);
    if (!address || !flags) continue;
    entries.push_back({*address, *flags, std::string(fields[5])});
  }
  return entries;
}

std::optional<address_v6> Ipv6Interfaces::DefaultGateway(const Ipv6Route& route) {
  // Both parts are needed for "::/0": a row for "::" with prefix 128 names a single address, not a
  // default route.
  if (route.DestinationPrefix != 0 || !route.Destination.is_unspecified()) return std::nullopt;
  // Flags of 0x0003 pass; 0x0201 is up but also a reject route, so it leads nowhere.
  if ((route.Flags & kRouteUp) == 0 || (route.Flags & kRouteReject) != 0) return std::nullopt;
  // A next hop of "::" names no router, so such a route does not count as having a gateway.
  if (route.NextHop.is_unspecified()) return std::nullopt;
  return route.NextHop;
}

}  // namespace varnel
