/*
 * Tests the facts gathered about a host: whether IPv6 is usable and why not, what platform it is,
 * and how small system files are read. The IPv6 tests move from pure logic to the real thing:
 * verdicts from injected answers, parsing of kernel tables, a made-up host-proc directory, and
 * then live interfaces inside network namespaces. Answers have three values throughout, true,
 * false and empty for unknown, and many cases exist to keep unknown apart from false. The
 * namespace tests skip themselves where the machine refuses namespaces. The platform and file
 * tests work on temporary files, and in places on the machine's own /proc and /sys.
 */
#include "varnel/measurement/host/host_facts.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "measurement/network_namespace.hpp"
#include "support/temp_dir.hpp"
#include "varnel/measurement/host/build_info.hpp"
#include "varnel/measurement/host/host_files.hpp"
#include "varnel/measurement/host/ipv6_interfaces.hpp"
#include "varnel/measurement/host/platform_description.hpp"
#include "varnel/protocol/varnel_json_context.hpp"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v6;
using dravin::testing::TempDir;
using testing::NetworkNamespace;

// Stands for "not known", which is a different answer from false. It is typed so that it fits the
// case tables and compares directly with the diagnostic's fields.
constexpr std::optional<bool> None = std::nullopt;

// Tests that compare this text pin the order of the members as well, and which of them are left
// out.
std::string Json(const Ipv6Diagnostic& d) { return VarnelJsonContext::Write(d); }

// Whether `text` has the shape of `pattern`, where 'h' stands for a
// lower-case hexadecimal digit, 'd' for a decimal digit, and any other
// character for itself.
bool Shaped(std::string_view text, std::string_view pattern) {
  // Equal lengths make the shared index valid for both strings.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    // The conditions reject, they do not accept: for 'h' anything but 0-9 and a-f fails, so "A"
    // does; for 'd' anything but a digit fails; otherwise the characters must be equal. A pattern
    // therefore cannot ask for a literal 'h' or 'd'.
    if (pattern[i] == 'h' ? !(digit || (c >= 'a' && c <= 'f')) : pattern[i] == 'd' ? !digit : c != pattern[i]) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The verdict from injected facts.

struct ClassifyCase {
  const char* Name;
  bool Supported;
  // In the order in which ClassifyIpv6 takes them; empty means not known.
  std::optional<bool> Listening, Global, Route;
  std::string_view State;
};

TEST(HostFactsClassify, FirstApplyingRuleGivesTheState) {
  // The rules, first match wins: no socket support, global address false, listening false, route
  // false, then ready if address and route are both true, else unknown. Only a known false
  // triggers a "no" rule: with listening false and the address unknown the state is NotListening,
  // while an unknown listening answer does not prevent Ready.
  const ClassifyCase cases[] = {
      {"unsupported wins over everything", false, true, true, true, ipv6_states::Unsupported},
      {"unsupported with nothing known", false, None, None, None, ipv6_states::Unsupported},
      {"no global address, whatever the route", true, None, false, true, ipv6_states::NoGlobalAddress},
      {"no global address before not listening", true, false, false, false, ipv6_states::NoGlobalAddress},
      {"not listening before no route", true, false, true, false, ipv6_states::NotListening},
      {"not listening with unknown address", true, false, None, true, ipv6_states::NotListening},
      {"no default route", true, None, true, false, ipv6_states::NoDefaultRoute},
      {"no default route with unknown address", true, None, None, false, ipv6_states::NoDefaultRoute},
      {"ready with unknown listening", true, None, true, true, ipv6_states::Ready},
      {"ready when listening", true, true, true, true, ipv6_states::Ready},
      {"unknown address", true, true, None, true, ipv6_states::Unknown},
      {"unknown route", true, None, true, None, ipv6_states::Unknown},
      {"nothing known", true, None, None, None, ipv6_states::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Ipv6Diagnostic d = HostFacts::ClassifyIpv6(c.Supported, c.Listening, c.Global, c.Route);
    EXPECT_EQ(d.State, c.State);
    EXPECT_EQ(d.SocketSupported, c.Supported);
    EXPECT_EQ(d.Listening, c.Listening);
    EXPECT_EQ(d.HasGlobalAddress, c.Global);
    EXPECT_EQ(d.HasDefaultRoute, c.Route);
    // Classifying sees only the own network. Scope and host answers stay unknown here; the Decide
    // tests below cover them.
    EXPECT_EQ(d.NetworkScope, network_scopes::Unknown);
    EXPECT_EQ(d.HostHasGlobalAddress, None);
    EXPECT_EQ(d.HostHasDefaultRoute, None);
  }
}

struct DecideCase {
  const char* Name;
  // Written in the cases as socket support, the own network's global address and route, the scope,
  // then the host's global address and route.
  Ipv6Facts Facts;
  std::string_view State;
};

TEST(HostFactsDecide, ScopeAndHostAnswersShapeTheVerdict) {
  const std::string host(network_scopes::Host);
  const std::string container(network_scopes::Container);
  // The container verdict needs three things at once: container scope, no global address of its
  // own, and a host known to have both address and route. Own {false, true} with host {true, true}
  // gives ContainerNetworkNotReady; with a host of {None, None} it stays NoGlobalAddress. A
  // container that lacks only the route keeps NoDefaultRoute, however ready its host is.
  const DecideCase cases[] = {
      {"host scope ready", {true, {true, true}, host, {true, true}}, ipv6_states::Ready},
      {"container whose host has IPv6", {true, {false, true}, container, {true, true}},
       ipv6_states::ContainerNetworkNotReady},
      {"container whose host has no global address", {true, {false, false}, container, {false, true}},
       ipv6_states::NoGlobalAddress},
      {"container whose host is unreadable", {true, {false, true}, container, {None, None}},
       ipv6_states::NoGlobalAddress},
      {"container with its own global address", {true, {true, true}, container, {true, true}}, ipv6_states::Ready},
      {"container without a route of its own", {true, {true, false}, container, {true, true}},
       ipv6_states::NoDefaultRoute},
      {"container whose own network is unknown", {true, {None, None}, container, {true, true}},
       ipv6_states::Unknown},
      // Without IPv6 sockets the own network was never examined.
      {"container without IPv6 sockets", {false, {None, None}, container, {true, true}}, ipv6_states::Unsupported},
      {"only container scope compares with the host", {true, {false, true}, host, {true, true}},
       ipv6_states::NoGlobalAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Ipv6Diagnostic d = HostFacts::Decide(None, c.Facts);
    EXPECT_EQ(d.State, c.State);
    // Scope and host answers are passed through unchanged, also in cases where they have no
    // influence on the state.
    EXPECT_EQ(d.NetworkScope, c.Facts.Scope);
    EXPECT_EQ(d.HostHasGlobalAddress, c.Facts.Host.HasGlobalAddress);
    EXPECT_EQ(d.HostHasDefaultRoute, c.Facts.Host.HasDefaultRoute);
    EXPECT_EQ(d.Listening, None);
  }
}

TEST(HostFactsDecide, NotListeningHoldsInContainerToo) {
  // Both networks are fully ready, so the listening answer alone decides the state.
  const Ipv6Facts facts{true, {true, true}, std::string(network_scopes::Container), {true, true}};
  EXPECT_EQ(HostFacts::Decide(false, facts).State, ipv6_states::NotListening);
}

TEST(HostFactsDecide, UnsupportedHostIsWrittenWithoutNetworkAnswers) {
  const Ipv6Facts facts{false, {None, None}, std::string(network_scopes::Host), {None, None}};
  // Unknown answers are left out of the JSON altogether, not written as null: the listening, own
  // and host members are all missing.
  EXPECT_EQ(Json(HostFacts::Decide(None, facts)),
            R"({"socket_supported":false,"network_scope":"host","state":"unsupported"})");
}

// ---------------------------------------------------------------------------
// Addresses, interfaces and the kernel's tables.

TEST(HostFactsIsGlobalIpv6, OnlyTheGlobalUnicastBlockCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"2001:db8::1", true},      {"2000::", true},          {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2a00:1450::200e", true},  {"1fff:ffff::1", false},   {"4000::1", false},
      {"fe80::1", false},         {"fd12:3456::1", false},   {"fc00::1", false},
      {"::1", false},             {"::", false},             {"ff02::1", false},
      {"::ffff:8.8.8.8", false},  {"8.8.8.8", false},        {"32.1.13.184", false},
  };
  for (const auto& [text, global] : cases) {
    EXPECT_EQ(HostFacts::IsGlobalIpv6(make_address(text)), global) << text;
  }
}

// Addresses are given as text; make_address_v6 throws on a malformed one, so a typing error in a
// case cannot pass as a missing address.
Ipv6Interface Interface(std::string name, bool up, bool loopback, std::vector<const char*> addresses,
                        std::vector<const char*> gateways = {}) {
  Ipv6Interface i;
  i.Name = std::move(name);
  i.Up = up;
  i.Loopback = loopback;
  for (const char* a : addresses) i.Addresses.push_back(make_address_v6(a));
  for (const char* g : gateways) i.Gateways.push_back(make_address_v6(g));
  return i;
}

struct SummarizeCase {
  const char* Name;
  std::vector<Ipv6Interface> Interfaces;
  Ipv6NetworkAnswers Answers;
};

TEST(Ipv6InterfacesSummarize, OnlyUpNonLoopbackInterfacesCount) {
  // Address and route are answered separately, each over all interfaces that count: in the last
  // case eth0 supplies the address and eth1 the gateway. Unlike an address, a gateway need not be
  // global, so fd00::1 and fe80::1 both count; only the unspecified one does not.
  const SummarizeCase cases[] = {
      {"no interfaces", {}, {false, false}},
      {"global address and gateway", {Interface("eth0", true, false, {"2001:db8::2"}, {"fe80::1"})}, {true, true}},
      {"link-local and unique-local only",
       {Interface("eth0", true, false, {"fe80::2", "fd00::2"}, {"fd00::1"})},
       {false, true}},
      {"the unspecified gateway is none", {Interface("eth0", true, false, {"2001:db8::2"}, {"::"})}, {true, false}},
      {"a down interface is ignored", {Interface("eth0", false, false, {"2001:db8::2"}, {"fe80::1"})}, {false, false}},
      {"loopback is ignored", {Interface("lo", true, true, {"2001:db8::2"}, {"fe80::1"})}, {false, false}},
      {"address and route on different interfaces",
       {Interface("eth0", true, false, {"2001:db8::2"}), Interface("eth1", true, false, {"fe80::3"}, {"fe80::1"})},
       {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Ipv6Interfaces::Summarize(c.Interfaces), c.Answers);
  }
  // An empty list above means "no interfaces" and gives two times false. A missing list means they
  // could not be read, and both answers are unknown.
  EXPECT_EQ(Ipv6Interfaces::Summarize(std::optional<std::vector<Ipv6Interface>>()), (Ipv6NetworkAnswers{None, None}));
}

// Rows as the kernel writes them; the columns are destination, its prefix,
// source, its prefix, next hop, metric, references, use, flags, device.
constexpr const char* kRouteTable =
    "20010db8000100000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001    eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00000003    eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "20010db8000900000000000000000001 00000400 00000001 00000000 00000002    eth9\n"
    "20010db8000200000000000000000000 30 00000000000000000000000000000000 00 "
    "20010db8000100000000000000000001 00000400 00000001 00000000 00000003    eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000400 00000001 00000000 00000001    eth1\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
    "not a route\n";

TEST(Ipv6InterfacesRouteTable, OnlyUsableDefaultRoutesGiveGateways) {
  const auto routes = Ipv6Interfaces::ParseRouteTable(kRouteTable);
  ASSERT_EQ(routes.size(), 6u) << "the malformed row is skipped";
  EXPECT_EQ(routes[1].Device, "eth0");
  // The table writes addresses as 32 hexadecimal digits without colons: fe80, zeros and a final 1
  // are fe80::1.
  EXPECT_EQ(routes[1].NextHop, make_address_v6("fe80::1"));
  // Prefix lengths are hexadecimal in the table: the text 30 is 48, not 30.
  EXPECT_EQ(routes[3].DestinationPrefix, 0x30u);

  std::vector<std::string> gateways;
  for (const auto& route : routes) {
    // The flags column is a bit field in which 1 is up, 2 is gateway and 200 is reject. The eth0
    // default has 3, up and gateway, and passes; eth9's 2 lacks the up bit, and lo's 00200200
    // carries the reject bit.
    if (const auto g = Ipv6Interfaces::DefaultGateway(route)) gateways.push_back(route.Device + " " + g->to_string());
  }
  // eth9's default route is not up, 2001:db8:2::/48 is no default route,
  // eth1's default has no next hop, and lo's is a reject route.
  EXPECT_EQ(gateways, std::vector<std::string>{"eth0 fe80::1"});
}

// A full routing table is read row by row, and only the rows that give a
// default gateway are kept.
TEST(Ipv6InterfacesRouteTable, OnlyDefaultRoutesAreKeptFromATableReadAsItStreams) {
  TempDir dir;
  std::string table;
  const std::string other =
      "20010db8000100000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001    eth0\n";
  // Each row is 149 bytes, so this alone makes a table of almost 3 MB, with the one usable default
  // route behind it.
  for (int i = 0; i < 20000; ++i) table += other;
  table += kRouteTable;
  table += std::string(100000, 'x') + "\n";  // no route, and longer than any
  // A proper row follows the over-long line, so that line lies in the middle of the file and has
  // to be passed over without failing the read.
  table += other;
  const fs::path path = dir.Write("ipv6_route", table);
  const auto routes = Ipv6Interfaces::ReadDefaultRoutes(path);
  ASSERT_TRUE(routes.has_value());
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].Device, "eth0");
  EXPECT_EQ((*routes)[0].NextHop, make_address_v6("fe80::1"));
  // A missing file and a directory give no list at all. An empty list would claim that the host
  // has no default route.
  EXPECT_EQ(Ipv6Interfaces::ReadDefaultRoutes(dir / "absent"), std::nullopt);
  EXPECT_EQ(Ipv6Interfaces::ReadDefaultRoutes(dir.Path()), std::nullopt);
}

TEST(Ipv6InterfacesReadOwn, UnreadableSourcesMeanUnknownNotAbsent) {
  TempDir dir;
  const fs::path routes = "/proc/net/ipv6_route";
  // Without the interface directory no link's state is known; without the
  // route table no route is.
  EXPECT_EQ(Ipv6Interfaces::ReadOwn({dir / "no-sys", routes}), std::nullopt);
  EXPECT_EQ(Ipv6Interfaces::ReadOwn({"/sys/class/net", dir / "no-route-table"}), std::nullopt);
  // The two checks above hold without the real route table; only what follows needs it, so the
  // skip comes after them.
  if (!fs::exists(routes)) GTEST_SKIP() << "this kernel has no IPv6 route table";
  // An interface missing from the directory vanished after the listing:
  // it is down, which is no failure.
  fs::create_directory(dir / "net");
  const auto interfaces = Ipv6Interfaces::ReadOwn({dir / "net", routes});
  ASSERT_TRUE(interfaces.has_value());
  for (const auto& i : *interfaces) EXPECT_FALSE(i.Up) << i.Name;
  // Both sources were readable, so the answers are a known false and not unknown.
  EXPECT_EQ(Ipv6Interfaces::Summarize(interfaces), (Ipv6NetworkAnswers{false, false}));
}

// ---------------------------------------------------------------------------
// The host outside a container, through its process information.

class HostProcFixture : public ::testing::Test {
 protected:
  // The tables lie under process 1, where a host's /proc shows the network of its first process.
  // The tests may call this repeatedly; each call replaces both tables.
  void WriteTables(const std::string& addresses, const std::string& routes) {
    dir_.Write("1/net/if_inet6", addresses);
    dir_.Write("1/net/ipv6_route", routes);
  }
  // Only the host side comes from the temporary directory. The other paths keep their defaults, so
  // the own network is that of the machine running the test, and tests that use this can rely on
  // the scope and host answers but not on a fixed state.
  Ipv6Diagnostic Diagnose(std::string_view scope) {
    HostPaths paths;
    paths.ContainerMarkers.clear();
    const std::string proc = dir_.Path().string();
    return HostFacts::DiagnoseIpv6(None, scope, proc, paths);
  }

  TempDir dir_;
};

// The columns are address, interface index, prefix length, scope, flags and device, the numbers in
// hexadecimal. Only 2001:db8::5 on eth0 can count as global: the others are the loopback and a
// link-local address.
constexpr const char* kHostAddresses =
    "00000000000000000000000000000001 01 80 10 80       lo\n"
    "20010db8000000000000000000000005 02 40 00 80     eth0\n"
    "fe800000000000000000000000000005 02 40 20 80     eth0\n";

TEST_F(HostProcFixture, ContainerScopeReadsTheHostsTables) {
  WriteTables(kHostAddresses, kRouteTable);
  const Ipv6Diagnostic d = Diagnose(network_scopes::Container);
  EXPECT_EQ(d.NetworkScope, network_scopes::Container);
  EXPECT_EQ(d.HostHasGlobalAddress, true);
  EXPECT_EQ(d.HostHasDefaultRoute, true);
}

TEST_F(HostProcFixture, HostTablesWithoutUsableEntries) {
  struct Case {
    const char* Name;
    std::string Addresses;
    std::string Routes;
    Ipv6NetworkAnswers Answers;
  };
  // The default route of lo as in kRouteTable, alone: it has the destination of a default route
  // but is a reject route without a next hop.
  const std::string onlyRejectRoute =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  // Most cases spoil only the address and keep kRouteTable, so the route answer must stay true. In
  // the flags column 80 is permanent, 40 is tentative and 08 is failed duplicate address
  // detection; an address with either of the last two is not usable. Empty tables were still read,
  // so they give false and not unknown.
  const Case cases[] = {
      {"global address only on loopback", "20010db8000000000000000000000005 01 80 00 80       lo\n", kRouteTable,
       {false, true}},
      {"tentative address", "20010db8000000000000000000000005 02 40 00 40     eth0\n", kRouteTable, {false, true}},
      {"failed duplicate address detection", "20010db8000000000000000000000005 02 40 00 08     eth0\n",
       kRouteTable, {false, true}},
      {"unique-local address and a reject route", "fd000000000000000000000000000005 02 40 00 80     eth0\n",
       onlyRejectRoute, {false, false}},
      {"empty tables", "", "", {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteTables(c.Addresses, c.Routes);
    const Ipv6Diagnostic d = Diagnose(network_scopes::Container);
    EXPECT_EQ(d.HostHasGlobalAddress, c.Answers.HasGlobalAddress);
    EXPECT_EQ(d.HostHasDefaultRoute, c.Answers.HasDefaultRoute);
  }
}

TEST_F(HostProcFixture, UnreadableHostGivesNoHostAnswers) {
  HostPaths paths;
  paths.ContainerMarkers.clear();
  // The path variants in the loop differ in how the host is unreadable, and must not differ in the
  // result.
  const auto container = network_scopes::Container;
  // No host-proc path at all, an empty one, and one without the tables.
  for (const std::optional<std::string_view> proc : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                     std::optional<std::string_view>(dir_.Path().native())}) {
    const Ipv6Diagnostic d = HostFacts::DiagnoseIpv6(None, container, proc, paths);
    EXPECT_EQ(d.HostHasGlobalAddress, None);
    EXPECT_EQ(d.HostHasDefaultRoute, None);
    // With the host unknown nothing shows that it has IPv6, so the verdict must not put the blame
    // on the container's network.
    EXPECT_NE(d.State, ipv6_states::ContainerNetworkNotReady);
  }
  // One table missing is as unreadable as both.
  dir_.Write("1/net/if_inet6", kHostAddresses);
  // The address table that is present holds a usable global address, yet even that answer is
  // unknown: the host's answers are given together or not at all.
  EXPECT_EQ(Diagnose(network_scopes::Container).HostHasGlobalAddress, None);
}

TEST_F(HostProcFixture, HostScopeAnswersForTheHostItself) {
  // The host-proc tables say "ready"; in host scope they are not read.
  WriteTables(kHostAddresses, kRouteTable);
  const Ipv6Diagnostic d = Diagnose(network_scopes::Host);
  EXPECT_EQ(d.NetworkScope, network_scopes::Host);
  // Compared with the own answers and not with fixed values, so the test holds whatever network
  // the machine has.
  EXPECT_EQ(d.HostHasGlobalAddress, d.HasGlobalAddress);
  EXPECT_EQ(d.HostHasDefaultRoute, d.HasDefaultRoute);
}

// ---------------------------------------------------------------------------
// The network scope.

TEST(HostFactsScope, ExactWordsWinElseMarkerFilesDecide) {
  TempDir dir;
  // An empty marker file is enough; its existence counts, not its content.
  const fs::path marker = dir.Write("run/.containerenv", "");
  // A directory in a marker's place does not count: the list "absent" includes it and still means
  // host scope.
  fs::create_directories(dir / "dockerenv-directory");
  const std::vector<fs::path> present = {dir / "absent", marker};
  const std::vector<fs::path> absent = {dir / "absent", dir / "dockerenv-directory"};
  struct Case {
    std::optional<std::string_view> Given;
    const std::vector<fs::path>* Markers;
    std::string_view Scope;
  };
  // In the first two cases the markers point the other way, so the word must have won. "Host" and
  // "CONTAINER" also get markers that contradict them, and there the markers win: a word in the
  // wrong case is treated as no word at all.
  const Case cases[] = {
      {"host", &present, network_scopes::Host},
      {"container", &absent, network_scopes::Container},
      {std::nullopt, &present, network_scopes::Container},
      {std::nullopt, &absent, network_scopes::Host},
      {"Host", &present, network_scopes::Container},
      {"CONTAINER", &absent, network_scopes::Host},
      {"", &present, network_scopes::Container},
      {" host", &absent, network_scopes::Host},
      {"unknown", &present, network_scopes::Container},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Given.value_or("(none)")));
    EXPECT_EQ(HostFacts::ResolveScope(c.Given, *c.Markers), c.Scope);
  }
}

// ---------------------------------------------------------------------------
// Real interfaces, in network namespaces of their own.

// What a child process inside the namespace diagnoses, as the JSON the
// panel would see.
class NamespaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string refusal;
    ns_ = NetworkNamespace::Create(refusal);
    // A skip in SetUp also keeps the test body from running, so the bodies can use the namespace
    // without checking it again.
    if (!ns_) GTEST_SKIP() << "network namespaces are refused on this machine: " << refusal;
  }

  // A veth pair, both ends in the namespace; the far end stays down when
  // `carrier` is false.
  void AddLink(bool carrier = true) {
    Ip("link add veth0 type veth peer name veth1");
    Ip("link set veth0 up");
    // A veth end has carrier only while its peer is up. Leaving veth1 down thus gives a veth0 that
    // is set up but has no link.
    if (carrier) Ip("link set veth1 up");
  }
  void Ip(const std::string& arguments) {
    // FAIL returns from this method only. The test is marked as failed, but its remaining commands
    // and checks still run.
    if (const auto error = ns_->Ip(arguments)) FAIL() << *error;
  }

  // Has three ways to end: a refused entry stores the reason in skipped_ and returns empty; an
  // exception inside records a failure and returns empty; otherwise the child's JSON is read back
  // into a diagnostic. The text form is what carries the result out of the child process.
  std::optional<Ipv6Diagnostic> DiagnoseInside(std::string_view scope, std::optional<std::string> hostProc = {}) {
    const std::string scopeText(scope);
    const auto outcome = ns_->RunInside([&] {
      HostPaths paths;
      paths.ContainerMarkers.clear();
      return VarnelJsonContext::Write(HostFacts::DiagnoseIpv6(None, scopeText, hostProc, paths));
    });
    // Checked before Threw, because a refused entry is a reason to skip and must not be recorded
    // as a failure.
    if (outcome.Refused) {
      skipped_ = "entering a network namespace is refused on this machine: " + *outcome.Refused;
      return std::nullopt;
    }
    EXPECT_FALSE(outcome.Threw) << outcome.Output;
    if (outcome.Threw) return std::nullopt;
    return VarnelJsonContext::Read<Ipv6Diagnostic>(outcome.Output);
  }

  std::unique_ptr<NetworkNamespace> ns_;
  // Set only when entering the namespace was refused. This is how DIAGNOSE_OR_SKIP tells a skip
  // from a failure, as both arrive as an empty result.
  std::string skipped_;
};

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in; inside a
// helper they would end the helper and let the test go on. It expands to several statements and
// declares the variable in the caller's scope, so it cannot be the body of an unbraced if. The
// variable arguments let the host-proc path be omitted.
#define DIAGNOSE_OR_SKIP(var, ...)                           \
  const auto var = DiagnoseInside(__VA_ARGS__);              \
  if (!var && !skipped_.empty()) GTEST_SKIP() << skipped_;   \
  ASSERT_TRUE(var.has_value())

TEST_F(NamespaceFixture, GlobalAddressWithDefaultRouteIsReady) {
  AddLink();
  // Without nodad the address would first be tentative while the kernel looks for duplicates, and
  // a tentative address does not count, so the result would depend on timing.
  Ip("-6 addr add 2001:db8:1::2/64 dev veth0 nodad");
  // No interface owns the gateway address. The kernel accepts the route because the gateway lies
  // in veth0's /64, so the address has to be added first.
  Ip("-6 route add default via 2001:db8:1::1 dev veth0");
  DIAGNOSE_OR_SKIP(d, network_scopes::Host);
  // In host scope the host members repeat the own ones. There is no listening member because the
  // diagnosis is given None for it.
  EXPECT_EQ(Json(*d), R"({"socket_supported":true,"network_scope":"host","host_has_global_address":true,)"
                      R"("host_has_default_route":true,"has_global_address":true,"has_default_route":true,)"
                      R"("state":"ready"})");
}

TEST_F(NamespaceFixture, InterfacesThatDoNotCount) {
  struct Case {
    const char* Name;
    bool Carrier;
    std::vector<std::string> Commands;
    std::optional<bool> Global, Route;
    std::string_view State;
  };
  // Each case has one thing that must not count. Without carrier both the address and the route
  // drop out although the commands succeed; a route to 2001:db8:7::/48 is no default route; and a
  // global address on lo does not help, even with lo up.
  const Case cases[] = {
      {"only a unique-local address",
       true,
       {"-6 addr add fd00:1::2/64 dev veth0 nodad", "-6 route add default via fd00:1::1 dev veth0"},
       false,
       true,
       ipv6_states::NoGlobalAddress},
      {"a link without carrier",
       false,
       {"-6 addr add 2001:db8:1::2/64 dev veth0 nodad", "-6 route add default via 2001:db8:1::1 dev veth0"},
       false,
       false,
       ipv6_states::NoGlobalAddress},
      {"no IPv6 default route",
       true,
       {"-6 addr add 2001:db8:1::2/64 dev veth0 nodad", "-6 route add 2001:db8:7::/48 via 2001:db8:1::1 dev veth0"},
       true,
       false,
       ipv6_states::NoDefaultRoute},
      {"a global address only on loopback",
       true,
       {"link set lo up", "-6 addr add 2001:db8:9::1/128 dev lo", "-6 addr add fd00:1::2/64 dev veth0 nodad",
        "-6 route add default via fd00:1::1 dev veth0"},
       false,
       true,
       ipv6_states::NoGlobalAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string refusal;
    // Every case gets a fresh namespace, so the addresses and routes of the one before cannot leak
    // in. It replaces the one from SetUp.
    ns_ = NetworkNamespace::Create(refusal);
    // SetUp already obtained a namespace in this run, so a refusal at this point is a failure and
    // not a reason to skip.
    ASSERT_TRUE(ns_) << refusal;
    AddLink(c.Carrier);
    for (const auto& command : c.Commands) Ip(command);
    DIAGNOSE_OR_SKIP(d, network_scopes::Host);
    EXPECT_TRUE(d->SocketSupported);
    EXPECT_EQ(d->HasGlobalAddress, c.Global);
    EXPECT_EQ(d->HasDefaultRoute, c.Route);
    EXPECT_EQ(d->State, c.State);
  }
}

TEST_F(NamespaceFixture, ContainerWithoutGlobalAddressOnAReadyHost) {
  // The host is only described by files, while the container's own network is real. Its fd00:1::2
  // is unique-local, so the own answers are address false and route true against a host with both,
  // which is the combination for container_network_not_ready.
  TempDir hostProc;
  hostProc.Write("1/net/if_inet6", kHostAddresses);
  hostProc.Write("1/net/ipv6_route", kRouteTable);
  AddLink();
  Ip("-6 addr add fd00:1::2/64 dev veth0 nodad");
  Ip("-6 route add default via fd00:1::1 dev veth0");
  DIAGNOSE_OR_SKIP(d, network_scopes::Container, hostProc.Path().string());
  EXPECT_EQ(Json(*d), R"({"socket_supported":true,"network_scope":"container","host_has_global_address":true,)"
                      R"("host_has_default_route":true,"has_global_address":false,"has_default_route":true,)"
                      R"("state":"container_network_not_ready"})");
}

TEST_F(NamespaceFixture, EmptyNamespaceHasNothingToOffer) {
  // Only a loopback interface, and that one down.
  DIAGNOSE_OR_SKIP(d, network_scopes::Host);
  // Nothing was added to the namespace, yet it could be examined, so the answers are false and not
  // unknown. The missing address is named before the missing route.
  EXPECT_EQ(d->HasGlobalAddress, false);
  EXPECT_EQ(d->HasDefaultRoute, false);
  EXPECT_EQ(d->State, ipv6_states::NoGlobalAddress);
}

// ---------------------------------------------------------------------------
// The platform.

TEST(PlatformDescriptionTest, NameFromOsRelease) {
  struct Case {
    const char* Name;
    std::vector<std::string> Lines;
    std::optional<std::string> OsName;
  };
  // The order of choice is PRETTY_NAME, then NAME with VERSION_ID, then NAME alone, then nothing;
  // an empty PRETTY_NAME counts as missing. Quotes of either kind are removed, and inside double
  // quotes a backslash escapes the next character, so \$HOME becomes the plain text $HOME.
  const Case cases[] = {
      {"pretty name in double quotes",
       {"NAME=\"Debian GNU/Linux\"", "VERSION_ID=\"12\"", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\""},
       "Debian GNU/Linux 12 (bookworm)"},
      {"name and version without a pretty name", {"NAME=Alpine", "VERSION_ID=3.19.1"}, "Alpine 3.19.1"},
      {"name alone", {"NAME='OpenWrt'"}, "OpenWrt"},
      {"escapes inside double quotes", {R"(PRETTY_NAME="Say \"hi\" \\ \$HOME")"}, R"(Say "hi" \ $HOME)"},
      {"comments and blanks are skipped", {"# PRETTY_NAME=no", "", "  PRETTY_NAME=Yes  "}, "Yes"},
      {"an empty pretty name falls back", {"PRETTY_NAME=\"\"", "NAME=Arch"}, "Arch"},
      {"a later assignment wins", {"PRETTY_NAME=one", "PRETTY_NAME=two"}, "two"},
      {"no lines", {}, std::nullopt},
      {"a key that only starts like one", {"PRETTY_NAMES=x", "NAMEX=y"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(PlatformDescription::OsName(c.Lines), c.OsName);
  }
}

TEST(PlatformDescriptionTest, ArchitectureNames) {
  // Known machine names map to short ones, with every armv6l, armv7l and armv8l giving arm and
  // only aarch64 giving arm64. A name without a short form is kept, but in lower case: S390X
  // becomes s390x.
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "x64"},  {"i686", "x86"},    {"i386", "x86"},         {"aarch64", "arm64"},
      {"armv7l", "arm"},  {"armv6l", "arm"},  {"armv8l", "arm"},       {"riscv64", "riscv64"},
      {"S390X", "s390x"}, {"ppc64le", "ppc64le"}, {"loongarch64", "loongarch64"},
  };
  for (const auto& [machine, name] : cases) EXPECT_EQ(PlatformDescription::ArchitectureName(machine), name) << machine;
}

TEST(PlatformDescriptionTest, RecordCarriesTheBuild) {
  const PlatformInfo info = PlatformDescription::Describe({"PRETTY_NAME=\"Test OS 1\""}, "x86_64");
  EXPECT_EQ(info.Os, "linux");
  EXPECT_EQ(info.Name, "Test OS 1");
  EXPECT_EQ(info.Arch, "x64");
  // The version is written out here, in the tag below and again in the JSON text, so a new version
  // number needs all of them changed.
  EXPECT_EQ(info.Version, "0.3.2");
  EXPECT_EQ(info.Tag, "v0.3.2");
  // Commit and build time change with each build, so their shape is checked here and their source,
  // BuildInfo, just below.
  EXPECT_TRUE(Shaped(*info.Commit, "hhhhhhhhhh")) << *info.Commit;
  EXPECT_TRUE(Shaped(*info.BuiltAt, "dddd-dd-ddTdd:dd:ddZ")) << *info.BuiltAt;
  EXPECT_EQ(info.Commit, std::string(BuildInfo::Commit()));
  EXPECT_EQ(info.BuiltAt, std::string(BuildInfo::BuiltAt()));
  // Without os-release lines, or a machine name, those members are left out.
  const PlatformInfo bare = PlatformDescription::Describe({}, "");
  EXPECT_EQ(VarnelJsonContext::Write(bare),
            R"({"os":"linux","version":"0.3.2","tag":"v0.3.2","commit":")" + std::string(BuildInfo::Commit()) +
                R"(","built_at":")" + std::string(BuildInfo::BuiltAt()) + R"("})");
}

TEST(PlatformDescriptionTest, BuildTimeIsNotInTheFuture) {
  std::tm parts{};
  // strptime returns null when the text does not fit the format; without this check the time would
  // be computed from half-filled parts.
  ASSERT_NE(::strptime(std::string(BuildInfo::BuiltAt()).c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr);
  // The trailing Z means UTC, and timegm reads the parts as UTC. mktime would apply the local time
  // zone and could shift the build time into the future.
  const auto built = std::chrono::system_clock::from_time_t(::timegm(&parts));
  EXPECT_LE(built, std::chrono::system_clock::now() + std::chrono::seconds(1));
}

TEST(PlatformDescriptionTest, OsReleaseFileReading) {
  TempDir dir;
  // Covers both line endings and both kinds of bytes: C3 A9 is valid UTF-8 and must survive, while
  // the lone FF becomes the replacement character EF BF BD.
  const fs::path file = dir.Write("os-release", "NAME=Plain\r\nPRETTY_NAME=\"Caf\xC3\xA9 \xFF OS\"\n");
  EXPECT_EQ(PlatformDescription::ReadOsRelease(file),
            (std::vector<std::string>{"NAME=Plain", "PRETTY_NAME=\"Caf\xC3\xA9 \xEF\xBF\xBD OS\""}))
      << "invalid bytes are replaced, so the name can be sent";

  // Missing, a directory, and a file that cannot be read give no lines.
  EXPECT_TRUE(PlatformDescription::ReadOsRelease(dir / "absent").empty());
  EXPECT_TRUE(PlatformDescription::ReadOsRelease(dir.Path()).empty());
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(PlatformDescription::ReadOsRelease(dir / "fifo").empty()) << "and a FIFO does not block";
}

TEST(PlatformDescriptionTest, DescribePlatformReadsTheGivenOsRelease) {
  TempDir dir;
  HostPaths paths;
  paths.OsRelease = dir.Write("os-release", "PRETTY_NAME=\"Fixture Linux\"\n");
  const PlatformInfo info = HostFacts::DescribePlatform(paths);
  EXPECT_EQ(info.Name, "Fixture Linux");
  // The architecture comes from the running machine and not from the paths, so the expected value
  // is computed and not written out.
  EXPECT_EQ(info.Arch, PlatformDescription::ArchitectureName(PlatformDescription::MachineName()));
  // An unreadable os-release is no failure of the description.
  paths.OsRelease = dir.Path();
  EXPECT_EQ(HostFacts::DescribePlatform(paths).Name, std::nullopt);
}

// ---------------------------------------------------------------------------
// Small reads of other programs' files.

TEST(HostFilesTest, BoundedReads) {
  TempDir dir;
  // The limit is inclusive: 16 bytes under a limit of 16 are read, 17 are too large.
  const fs::path exact = dir.Write("exact", std::string(16, 'a'));
  const fs::path over = dir.Write("over", std::string(17, 'a'));
  const fs::path empty = dir.Write("empty", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(ReadSmallFile(exact, 16).Status, SmallFileStatus::Read);
  EXPECT_EQ(ReadSmallFile(exact, 16).Bytes, std::string(16, 'a'));
  EXPECT_EQ(ReadSmallFile(over, 16).Status, SmallFileStatus::TooLarge);
  EXPECT_EQ(ReadSmallFile(empty, 16).Status, SmallFileStatus::Read);
  EXPECT_EQ(ReadSmallFile(dir / "absent", 16).Status, SmallFileStatus::Missing);
  // A path that goes through a regular file fails with another system error than an absent name,
  // but means the same: there is no such file.
  EXPECT_EQ(ReadSmallFile(exact / "below-a-file", 16).Status, SmallFileStatus::Missing);
  EXPECT_EQ(ReadSmallFile(dir.Path(), 16).Status, SmallFileStatus::Unreadable);
  EXPECT_EQ(ReadSmallFile(dir / "fifo", 16).Status, SmallFileStatus::Unreadable);
  // Files under /proc report a size of 0 and those under /sys one of
  // 4096, whatever they hold: the limit applies to what is read.
  EXPECT_EQ(ReadSmallFile("/proc/self/status", 16).Status, SmallFileStatus::TooLarge);
  EXPECT_EQ(ReadSmallFile("/proc/self/status", 1 << 20).Status, SmallFileStatus::Read);
  // Not every environment has /sys mounted, so this part runs only where the file exists.
  if (fs::exists("/sys/class/net/lo/operstate")) {
    const SmallFile state = ReadSmallFile("/sys/class/net/lo/operstate", 64);
    EXPECT_EQ(state.Status, SmallFileStatus::Read);
    EXPECT_FALSE(state.Bytes.empty());
  }
}

TEST(HostFilesTest, LinesAreHandedOnOneByOne) {
  TempDir dir;
  // Copies each line into a string of its own, so the result does not depend on how long the views
  // passed to the callback stay valid.
  const auto linesOf = [](const fs::path& path, std::size_t limit, std::size_t lineLimit) {
    std::vector<std::string> lines;
    const SmallFileStatus status =
        ReadFileLines(path, limit, lineLimit, [&](std::string_view line) { lines.emplace_back(line); });
    return std::make_pair(status, lines);
  };
  // 30 bytes with each line ending once (\r\n, \r and \n), an empty line, a line of nine
  // characters, and a last line without an ending.
  const fs::path text = dir.Write("text", "one\r\ntwo\rthree\n\n" + std::string(9, 'l') + "\nfour");
  // A line limit of 8 drops the line of nine characters without a failure: the status is still
  // Read and "four" still arrives. A limit of 9 lets it through. The empty line is not handed on
  // in either case.
  EXPECT_EQ(linesOf(text, 100, 8),
            std::make_pair(SmallFileStatus::Read, std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(linesOf(text, 100, 9).second,
            (std::vector<std::string>{"one", "two", "three", std::string(9, 'l'), "four"}));
  // Only the status is compared: when the whole file exceeds the limit, the test makes no claim
  // about lines handed on before that was noticed.
  EXPECT_EQ(linesOf(text, 10, 8).first, SmallFileStatus::TooLarge);
  EXPECT_EQ(linesOf(dir / "absent", 10, 8).first, SmallFileStatus::Missing);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(linesOf(dir / "fifo", 10, 8).first, SmallFileStatus::Unreadable);
}

TEST(HostFilesTest, InvalidUtf8IsReplaced) {
  // Each byte that cannot be decoded gets a replacement of its own: the overlong pair gives two,
  // the surrogate three, and the sequence cut short after E2 82 two. The literals are split before
  // the "b" because a hexadecimal escape would otherwise take it in as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"end\xE2\x82", "end\xEF\xBF\xBD\xEF\xBF\xBD"},    // cut short
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ToValidUtf8(in), out);
}

}  // namespace
}  // namespace varnel
