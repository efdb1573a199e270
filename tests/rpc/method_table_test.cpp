/*
 * Checks the building blocks of the RPC method table, from sides and planes through single specs
 * to whole tables. A method or channel names only the side that sends it, and the plane follows
 * from that side. Name plus plane identifies a method, and number plus plane identifies a channel,
 * and this is what lookup, construction and merging are tested against. The framework's own table
 * is compared row by row and then serves as input for the merge tests.
 */
#include "dravin/rpc/method_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "dravin/core/errors.hpp"

namespace dravin {
namespace {

// Sides come in two fixed pairs, Server with Node and Dialer with Listener. Applying Counterpart
// twice must lead back to the start, and a pair must never cross planes.
TEST(RpcSidesTest, CounterpartIsItsOwnInverseWithinOnePlane) {
  const std::vector<std::tuple<RpcSide, RpcSide, RpcPlane>> cases = {
      {RpcSide::Server, RpcSide::Node, RpcPlane::Node},
      {RpcSide::Node, RpcSide::Server, RpcPlane::Node},
      {RpcSide::Dialer, RpcSide::Listener, RpcPlane::Peer},
      {RpcSide::Listener, RpcSide::Dialer, RpcPlane::Peer},
  };
  for (const auto& [side, counterpart, plane] : cases) {
    EXPECT_EQ(RpcSides::Counterpart(side), counterpart);
    EXPECT_EQ(RpcSides::Counterpart(counterpart), side);
    EXPECT_EQ(RpcSides::PlaneOf(side), plane);
    EXPECT_EQ(RpcSides::PlaneOf(counterpart), plane);
  }
}

TEST(MethodSpecTest, RolesDecideWhoMayUseIt) {
  const MethodSpec open = MethodSpec::Request("m", RpcSide::Server, {});
  EXPECT_FALSE(open.Roles().has_value());  // an empty list is stored as none
  EXPECT_TRUE(open.AllowsRole("anything"));
  // Without a role list even a caller that has no role is let in.
  EXPECT_TRUE(open.AllowsRole(std::nullopt));

  const MethodSpec agentOnly = MethodSpec::Notification("m", RpcSide::Server, {"agent", "relay"});
  EXPECT_TRUE(agentOnly.AllowsRole("agent"));
  EXPECT_TRUE(agentOnly.AllowsRole("relay"));
  // Roles are compared exactly, case included. Once a list exists, an empty role and a missing
  // role are both refused.
  EXPECT_FALSE(agentOnly.AllowsRole("Agent"));
  EXPECT_FALSE(agentOnly.AllowsRole(""));
  EXPECT_FALSE(agentOnly.AllowsRole(std::nullopt));
}

TEST(MethodSpecTest, EqualityAndTextForm) {
  const MethodSpec hello = MethodSpec::Request("dravin.hello", RpcSide::Node);
  EXPECT_EQ(hello, MethodSpec::Request("dravin.hello", RpcSide::Node));
  // AsInline returns a changed spec and leaves hello as it was, which the comparisons below depend
  // on. Name and sender stay the same here, so the inline flag alone must make two specs unequal.
  EXPECT_NE(hello, hello.AsInline());
  EXPECT_NE(hello, MethodSpec::Notification("dravin.hello", RpcSide::Node));
  EXPECT_NE(hello, MethodSpec::Request("dravin.hello", RpcSide::Server));
  EXPECT_NE(hello, MethodSpec::Request("dravin.hello", RpcSide::Node, {"probe"}));

  // Plane and To are printed although nobody passed them in; both are worked out from From. An
  // absent role list prints as nothing, a present one in brackets.
  EXPECT_EQ(hello.AsInline().ToString(),
            "MethodSpec { Name = dravin.hello, From = Node, Kind = Request, Roles = , Inline = True, Plane = Node, "
            "To = Server }");
  EXPECT_EQ(MethodSpec::Notification("x", RpcSide::Listener, {"a", "b"}).ToString(),
            "MethodSpec { Name = x, From = Listener, Kind = Notification, Roles = [a, b], Inline = False, "
            "Plane = Peer, To = Dialer }");
  EXPECT_EQ(ChannelSpec(17, RpcSide::Dialer).ToString(),
            "ChannelSpec { Channel = 17, From = Dialer, Roles = , Plane = Peer }");
  // Two separately built role lists must compare equal, so equality goes by content.
  EXPECT_EQ(ChannelSpec(16, RpcSide::Node, std::vector<std::string>{"agent"}),
            ChannelSpec(16, RpcSide::Node, std::vector<std::string>{"agent"}));
  EXPECT_NE(ChannelSpec(16, RpcSide::Node), ChannelSpec(16, RpcSide::Server));
}

TEST(DravinMethodsTest, FrameworkTableInDeclarationOrder) {
  const MethodTable& table = DravinMethods::Table();
  EXPECT_EQ(&table, &DravinMethods::Table());
  // Columns are name, kind, from, to, plane and inline. dravin.state.sync and dravin.outbox.ack
  // appear twice, once per plane, with Listener in the second row where the first has Server.
  const std::vector<std::tuple<std::string, MethodKind, RpcSide, RpcSide, RpcPlane, bool>> expected = {
      {"dravin.challenge", MethodKind::Notification, RpcSide::Server, RpcSide::Node, RpcPlane::Node, true},
      {"dravin.auth", MethodKind::Request, RpcSide::Node, RpcSide::Server, RpcPlane::Node, true},
      {"dravin.hello", MethodKind::Request, RpcSide::Node, RpcSide::Server, RpcPlane::Node, true},
      {"dravin.heartbeat", MethodKind::Notification, RpcSide::Node, RpcSide::Server, RpcPlane::Node, true},
      {"dravin.state.sync", MethodKind::Request, RpcSide::Server, RpcSide::Node, RpcPlane::Node, false},
      {"dravin.outbox.ack", MethodKind::Notification, RpcSide::Server, RpcSide::Node, RpcPlane::Node, false},
      {"dravin.revoked", MethodKind::Notification, RpcSide::Server, RpcSide::Node, RpcPlane::Node, false},
      {"dravin.peer.challenge", MethodKind::Notification, RpcSide::Listener, RpcSide::Dialer, RpcPlane::Peer, true},
      {"dravin.peer.auth", MethodKind::Request, RpcSide::Dialer, RpcSide::Listener, RpcPlane::Peer, true},
      {"dravin.state.sync", MethodKind::Request, RpcSide::Listener, RpcSide::Dialer, RpcPlane::Peer, false},
      {"dravin.outbox.ack", MethodKind::Notification, RpcSide::Listener, RpcSide::Dialer, RpcPlane::Peer, false},
  };
  // Stops the test on a mismatch, because the loop below indexes the table by the rows of
  // expected.
  ASSERT_EQ(table.Methods().size(), expected.size());
  EXPECT_TRUE(table.Channels().empty());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, kind, from, to, plane, isInline] = expected[i];
    // Kept as a reference so that its address can be compared with the pointer from Find.
    const MethodSpec& spec = table.Methods()[i];
    SCOPED_TRACE(spec.ToString());
    EXPECT_EQ(spec.Name(), name);
    EXPECT_EQ(spec.Kind(), kind);
    EXPECT_EQ(spec.From(), from);
    EXPECT_EQ(spec.To(), to);
    EXPECT_EQ(spec.Plane(), plane);
    EXPECT_EQ(spec.Inline(), isInline);
    EXPECT_FALSE(spec.Roles().has_value());
    EXPECT_EQ(table.Find(name, plane), &spec);
  }
  // A miss is reported as a null pointer and not as an exception, be it a wrong plane, different
  // letter case or an empty name.
  EXPECT_EQ(table.Find("dravin.peer.auth", RpcPlane::Node), nullptr);
  EXPECT_EQ(table.Find("dravin.hello", RpcPlane::Peer), nullptr);
  EXPECT_EQ(table.Find("Dravin.Hello", RpcPlane::Node), nullptr);
  EXPECT_EQ(table.Find("", RpcPlane::Node), nullptr);
}

// Builds a table only to see whether the constructor accepts the lists, and returns "built" or the
// error text. Other exception types pass through and fail the test.
std::string ConstructionError(const std::vector<MethodSpec>& methods, const std::vector<ChannelSpec>& channels) {
  try {
    MethodTable table(methods, channels);
  } catch (const ArgumentException& e) {
    return e.what();
  }
  return "built";
}

TEST(MethodTableTest, DuplicateDeclarationsAreRefused) {
  // The sender is the parameter because it picks the plane, and with it whether two equal names
  // clash.
  const auto request = [](const char* name, RpcSide from) { return MethodSpec::Request(name, from); };
  struct Case {
    std::vector<MethodSpec> Methods;
    std::vector<ChannelSpec> Channels;
    std::string Expected;
  };
  // Neither direction nor kind keeps two entries apart. "a" from Server and "a" from Node clash
  // because both lie in the Node plane, and in the second row a request clashes with a
  // notification. Channel numbers follow the same rule, so 16 from Node and 16 from Dialer can
  // live side by side.
  const std::vector<Case> cases = {
      {{request("a", RpcSide::Server), request("a", RpcSide::Node)},
       {},
       "method a is declared twice in the Node plane"},
      {{request("a", RpcSide::Dialer), MethodSpec::Notification("a", RpcSide::Listener)},
       {},
       "method a is declared twice in the Peer plane"},
      // One name per plane: the same name in both planes is fine.
      {{request("a", RpcSide::Server), request("a", RpcSide::Listener)}, {}, "built"},
      {{},
       {ChannelSpec(16, RpcSide::Node), ChannelSpec(16, RpcSide::Server)},
       "channel 16 is declared twice in the Node plane"},
      {{},
       {ChannelSpec(200, RpcSide::Dialer), ChannelSpec(200, RpcSide::Listener)},
       "channel 200 is declared twice in the Peer plane"},
      {{}, {ChannelSpec(16, RpcSide::Node), ChannelSpec(16, RpcSide::Dialer)}, "built"},
      // Methods are checked first.
      {{request("b", RpcSide::Node), request("b", RpcSide::Node)},
       {ChannelSpec(1, RpcSide::Node), ChannelSpec(1, RpcSide::Node)},
       "method b is declared twice in the Node plane"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstructionError(c.Methods, c.Channels), c.Expected);
}

TEST(MethodTableTest, MergeKeepsOrderAndChecksAcrossTables) {
  // Both tables use channel 3, which is allowed because Node and Dialer put it in different
  // planes.
  const MethodTable first({MethodSpec::Request("x", RpcSide::Node)}, {ChannelSpec(3, RpcSide::Node)});
  const MethodTable second({MethodSpec::Notification("y", RpcSide::Dialer)}, {ChannelSpec(3, RpcSide::Dialer)});
  const MethodTable merged = MethodTable::Merge({first, DravinMethods::Table(), second});
  // One method from first, 11 from the framework and one from second make 13, in the order the
  // tables were passed.
  ASSERT_EQ(merged.Methods().size(), 13u);
  EXPECT_EQ(merged.Methods().front().Name(), "x");
  EXPECT_EQ(merged.Methods()[1].Name(), "dravin.challenge");
  EXPECT_EQ(merged.Methods().back().Name(), "y");
  ASSERT_EQ(merged.Channels().size(), 2u);
  EXPECT_EQ(merged.Channels()[0].Plane(), RpcPlane::Node);
  EXPECT_EQ(merged.Channels()[1].Plane(), RpcPlane::Peer);
  EXPECT_NE(merged.Find("y", RpcPlane::Peer), nullptr);

  try {
    // Duplicates are looked for across the merged tables, not just within each one. All the
    // framework's methods clash here, and the message names dravin.challenge, the first in table
    // order.
    MethodTable::Merge({DravinMethods::Table(), DravinMethods::Table()});
    // Reached only when nothing was thrown, so a merge that wrongly succeeds cannot pass
    // unnoticed.
    FAIL() << "merged a table with itself";
  } catch (const ArgumentException& e) {
    EXPECT_STREQ(e.what(), "method dravin.challenge is declared twice in the Node plane");
  }
  // Here both the method and the channel are repeated, and only the exception type is checked.
  EXPECT_THROW(MethodTable::Merge({first, first}), ArgumentException);
}

}  // namespace
}  // namespace dravin
