/*
 * Pins the application's method and channel table and what routers built on it permit. The first
 * test walks the table by position, framework methods first and the application's own after them,
 * and checks lookup by name and plane. The second gives the same table to two routers, one on the
 * Node side with the probe role and one on the Dialer side without a role. It tries to register
 * handlers through Register, which turns a refusal into its message, and then checks the outgoing
 * direction with CheckOutbound.
 */
#include "varnel/protocol/varnel_methods.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/rpc/rpc_router.hpp"

namespace varnel {
namespace {

using dravin::MethodKind;
using dravin::RpcPlane;
using dravin::RpcSide;

// The order is part of the contract: 11 framework methods at 0-10, then the 13 listed here at
// 11-23, which gives 24.
TEST(VarnelMethodsTest, CombinedTableIsTheFrameworkFollowedByTheMeasurementFamily) {
  const dravin::MethodTable& table = VarnelMethods::Table();
  // Both calls must return the same object, since results of Find are compared by address further
  // down.
  EXPECT_EQ(&table, &VarnelMethods::Table());
  ASSERT_EQ(table.Methods().size(), 24u);
  const auto& framework = dravin::DravinMethods::Table().Methods();
  for (std::size_t i = 0; i < framework.size(); ++i) EXPECT_EQ(table.Methods()[i], framework[i]);

  // The last column tells whether the method is limited to the agent role. False means that it has
  // no role list at all, which is not the same as an empty one.
  const std::vector<std::tuple<std::string, MethodKind, RpcSide, RpcPlane, bool>> measurement = {
      {"varnel.test.run", MethodKind::Request, RpcSide::Server, RpcPlane::Node, true},
      {"varnel.test.cancel", MethodKind::Request, RpcSide::Server, RpcPlane::Node, true},
      {"varnel.probe.disconnect", MethodKind::Request, RpcSide::Server, RpcPlane::Node, true},
      {"varnel.update.offer", MethodKind::Notification, RpcSide::Server, RpcPlane::Node, false},
      {"varnel.update.apply", MethodKind::Notification, RpcSide::Server, RpcPlane::Node, false},
      {"varnel.schedule", MethodKind::Notification, RpcSide::Server, RpcPlane::Node, false},
      {"varnel.test.status", MethodKind::Notification, RpcSide::Node, RpcPlane::Node, true},
      {"varnel.event", MethodKind::Notification, RpcSide::Node, RpcPlane::Node, true},
      {"varnel.host", MethodKind::Notification, RpcSide::Node, RpcPlane::Node, true},
      {"varnel.clock", MethodKind::Request, RpcSide::Dialer, RpcPlane::Peer, false},
      {"varnel.test.phase", MethodKind::Request, RpcSide::Listener, RpcPlane::Peer, false},
      {"varnel.test.phase_end", MethodKind::Request, RpcSide::Listener, RpcPlane::Peer, false},
      {"varnel.test.abort", MethodKind::Notification, RpcSide::Listener, RpcPlane::Peer, false},
  };
  for (std::size_t i = 0; i < measurement.size(); ++i) {
    const auto& [name, kind, from, plane, agentOnly] = measurement[i];
    // Has to be a reference: Find returns a pointer into the table, and the address of a copy
    // would never match it.
    const dravin::MethodSpec& spec = table.Methods()[framework.size() + i];
    SCOPED_TRACE(spec.ToString());
    EXPECT_EQ(spec.Name(), name);
    EXPECT_EQ(spec.Kind(), kind);
    EXPECT_EQ(spec.From(), from);
    EXPECT_EQ(spec.Plane(), plane);
    EXPECT_FALSE(spec.Inline());
    if (agentOnly) {
      EXPECT_EQ(spec.Roles(), std::vector<std::string>{"agent"});
    } else {
      EXPECT_FALSE(spec.Roles().has_value());
    }
    EXPECT_EQ(table.Find(name, plane), &spec);
    // None of these names is declared in both planes, so a lookup in the opposite plane must find
    // nothing.
    EXPECT_EQ(table.Find(name, plane == RpcPlane::Node ? RpcPlane::Peer : RpcPlane::Node), nullptr);
  }

  // This name is declared once per plane, so the name alone does not identify a method. The two
  // entries differ in which side starts the call.
  const dravin::MethodSpec* nodeSync = table.Find("dravin.state.sync", RpcPlane::Node);
  const dravin::MethodSpec* peerSync = table.Find("dravin.state.sync", RpcPlane::Peer);
  ASSERT_TRUE(nodeSync && peerSync);
  EXPECT_EQ(nodeSync->From(), RpcSide::Server);
  EXPECT_EQ(peerSync->From(), RpcSide::Listener);

  ASSERT_EQ(table.Channels().size(), 2u);
  // The plane is not passed in but follows from the sending side: Node gives the Node plane,
  // Dialer the Peer plane.
  EXPECT_EQ(table.Channels()[0], dravin::ChannelSpec(16, RpcSide::Node, std::vector<std::string>{"agent"}));
  EXPECT_EQ(table.Channels()[0].Plane(), RpcPlane::Node);
  EXPECT_EQ(table.Channels()[1], dravin::ChannelSpec(17, RpcSide::Dialer));
  EXPECT_EQ(table.Channels()[1].Plane(), RpcPlane::Peer);
}

// Placeholder for the router's link type; the handlers below ignore it.
struct Link {};

// Registers a do-nothing handler and returns "ok" or the refusal text, so that both outcomes fit
// in one table column. The handlers are never run here; only the checks made at registration
// matter. Other exception types are not caught and fail the test.
std::string Register(dravin::RpcRouter<Link>& router, std::string_view name, MethodKind kind) {
  try {
    const dravin::JsonTypeInfo<boost::json::value> raw;
    if (kind == MethodKind::Request) {
      router.On(
          name, raw, raw,
          [](Link&, boost::json::value, std::stop_token) -> boost::asio::awaitable<dravin::Result<boost::json::value>> {
            co_return dravin::Result<boost::json::value>::Ok(nullptr);
          });
    } else {
      router.OnNotify(name, raw,
                      [](Link&, boost::json::value, std::stop_token) -> boost::asio::awaitable<void> { co_return; });
    }
  } catch (const dravin::InvalidOperationException& e) {
    return e.what();
  }
  return "ok";
}

TEST(VarnelMethodsTest, WhatTheProbesRoutersMayHandleAndSend) {
  dravin::RpcRouter<Link> serverLink(RpcSide::Node, VarnelMethods::Table(), "probe");
  dravin::RpcRouter<Link> agentSession(RpcSide::Dialer, VarnelMethods::Table());
  // A handler is accepted when the method is declared in the router's plane, is started by the
  // opposite side and admits the router's role. varnel.host breaks two of these rules for the
  // probe, direction and role, and the expected message shows that direction is reported first.
  // varnel.schedule exists only in the Node plane, so the Dialer router calls it undeclared and
  // does not mention direction.
  const std::vector<std::tuple<dravin::RpcRouter<Link>*, std::string_view, MethodKind, std::string>> cases = {
      {&serverLink, VarnelMethods::UpdateOffer, MethodKind::Notification, "ok"},
      {&serverLink, VarnelMethods::UpdateApply, MethodKind::Notification, "ok"},
      {&serverLink, VarnelMethods::Schedule, MethodKind::Notification, "ok"},
      {&serverLink, "dravin.state.sync", MethodKind::Request, "ok"},
      {&serverLink, VarnelMethods::TestRun, MethodKind::Request, "varnel.test.run is not for the probe role"},
      {&serverLink, VarnelMethods::ProbeDisconnect, MethodKind::Request,
       "varnel.probe.disconnect is not for the probe role"},
      {&serverLink, VarnelMethods::Host, MethodKind::Notification,
       "varnel.host is initiated by the Node side and cannot be handled on the Node side"},
      {&agentSession, VarnelMethods::TestPhase, MethodKind::Request, "ok"},
      {&agentSession, VarnelMethods::TestPhaseEnd, MethodKind::Request, "ok"},
      {&agentSession, VarnelMethods::TestAbort, MethodKind::Notification, "ok"},
      {&agentSession, "dravin.state.sync", MethodKind::Request, "ok"},
      {&agentSession, "dravin.outbox.ack", MethodKind::Notification, "ok"},
      {&agentSession, VarnelMethods::Clock, MethodKind::Request,
       "varnel.clock is initiated by the Dialer side and cannot be handled on the Dialer side"},
      {&agentSession, VarnelMethods::Schedule, MethodKind::Notification,
       "method varnel.schedule is not declared in the method table"},
  };
  for (const auto& [router, name, kind, expected] : cases) EXPECT_EQ(Register(*router, name, kind), expected);

  // Sending mirrors handling: the Dialer may send varnel.clock, which it was refused as a handler
  // above, but not varnel.test.phase, which the Listener starts.
  EXPECT_NO_THROW(agentSession.CheckOutbound(VarnelMethods::Clock, MethodKind::Request));
  EXPECT_THROW(agentSession.CheckOutbound(VarnelMethods::TestPhase, MethodKind::Request),
               dravin::InvalidOperationException);
  EXPECT_NO_THROW(serverLink.CheckOutbound("dravin.hello", MethodKind::Request));
  // The clock method belongs to the Peer plane, so a Node-side router may not send it.
  EXPECT_THROW(serverLink.CheckOutbound(VarnelMethods::Clock, MethodKind::Request), dravin::InvalidOperationException);
}

}  // namespace
}  // namespace varnel
