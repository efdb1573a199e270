/*
 * Declares which measurement methods and binary channels exist, which side each belongs to and
 * which of them carry the agent role. Both tables are function-local statics, built on first use
 * and then shared by reference. The combined table is merged from the framework's table and the
 * measurement one, so its first use builds the latter as well.
 */
#include "varnel/protocol/varnel_methods.hpp"

#include <string>
#include <vector>

namespace varnel {

using dravin::ChannelSpec;
using dravin::MethodSpec;
using dravin::MethodTable;
using dravin::RpcSide;

const MethodTable& VarnelMethods::MeasurementTable() {
  // The lambda runs once; other threads making the first call at the same time wait for it.
  static const MethodTable table = [] {
    // The one-element role list goes to six methods and one channel; the other entries are
    // declared without a role.
    const std::vector<std::string> agent{std::string(AgentRole)};
    const auto s = [](std::string_view name) { return std::string(name); };
    return MethodTable(
        {
            MethodSpec::Request(s(TestRun), RpcSide::Server, agent),
            MethodSpec::Request(s(TestCancel), RpcSide::Server, agent),
            MethodSpec::Request(s(ProbeDisconnect), RpcSide::Server, agent),
            MethodSpec::Notification(s(UpdateOffer), RpcSide::Server),
            MethodSpec::Notification(s(UpdateApply), RpcSide::Server),
            MethodSpec::Notification(s(Schedule), RpcSide::Server),
            MethodSpec::Notification(s(TestStatus), RpcSide::Node, agent),
            MethodSpec::Notification(s(Event), RpcSide::Node, agent),
            MethodSpec::Notification(s(Host), RpcSide::Node, agent),
            MethodSpec::Request(s(Clock), RpcSide::Dialer),
            MethodSpec::Request(s(TestPhase), RpcSide::Listener),
            MethodSpec::Request(s(TestPhaseEnd), RpcSide::Listener),
            MethodSpec::Notification(s(TestAbort), RpcSide::Listener),
        },
        {
            ChannelSpec(AgentChannel, RpcSide::Node, agent),
            ChannelSpec(ChunkChannel, RpcSide::Dialer),
        });
  }();
  return table;
}

const MethodTable& VarnelMethods::Table() {
  static const MethodTable table = MethodTable::Merge({dravin::DravinMethods::Table(), MeasurementTable()});
  return table;
}

}  // namespace varnel
