#include "varnel/measurement/catalog/block_catalog.hpp"

#include <algorithm>

#include "varnel/measurement/tcp/connect_dialer.hpp"
#include "varnel/measurement/tcp/hold_dialer.hpp"
#include "varnel/measurement/icmp/icmp_echo_solo.hpp"
#include "varnel/measurement/tcp/tcp_bulk_dialer.hpp"
#include "varnel/measurement/tcp/tcp_bulk_listener.hpp"
#include "varnel/measurement/tcp/tcp_echo_dialer.hpp"
#include "varnel/measurement/tcp/tcp_echo_listener.hpp"
#include "varnel/measurement/udp/udp_echo_blocks.hpp"
#include "varnel/measurement/udp/udp_train_blocks.hpp"
#include "varnel/protocol/kinds.hpp"
#include "varnel/protocol/record_text.hpp"

namespace varnel {

namespace {

using Directions = std::optional<std::vector<std::string>>;

std::vector<BlockPair> MakeTable() {
  const Directions every = std::nullopt;
  const Directions revOnly = std::vector<std::string>{std::string(directions::Rev)};
  const Directions fwdAndRev = std::vector<std::string>{std::string(directions::Fwd), std::string(directions::Rev)};
  // One line per kind: kind, dialer, listener, runs as target, on demand
  // only, directions. A null listener keeps a kind out of PairKinds, so
  // the probe never starts it.
  return {
      {std::string(kind_ids::UdpEcho), &MakeBlock<UdpEchoDialer>, &MakeBlock<UdpEchoListener>, false, false, every},
      {std::string(kind_ids::TcpEcho), &MakeBlock<TcpEchoDialer>, &MakeBlock<TcpEchoListener>, false, false, every},
      {std::string(kind_ids::UdpTrain), &MakeBlock<TrainDialer>, &MakeBlock<TrainListener>, false, true, revOnly},
      {std::string(kind_ids::TcpBulk), &MakeBlock<TcpBulkDialer>, &MakeBlock<TcpBulkListener>, false, true, fwdAndRev},
      {std::string(kind_ids::Connect), &MakeBlock<ConnectDialer>, &MakeBlock<IdleListener>, true, false, every},
      // The tcp_echo listener without its rows: hold keeps the connection
      // and records nothing on the agent's side.
      {std::string(kind_ids::Hold), &MakeBlock<HoldDialer>, &MakeBlock<TcpEchoListener, false>, false, false, every},
      // No listener: the target's host answers by itself.
      {std::string(kind_ids::IcmpEcho), &MakeBlock<IcmpEchoSolo>, nullptr, true, false, every},
  };
}

template <class Keep>
std::vector<std::string> KindsWhere(Keep keep) {
  std::vector<std::string> kinds;
  for (const BlockPair& pair : BlockCatalog::All()) {
    if (keep(pair)) kinds.push_back(pair.Kind);
  }
  return kinds;
}

}  // namespace

bool BlockPair::SupportsDirection(std::optional<std::string_view> direction) const {
  if (!Directions || !direction) return true;
  return std::find(Directions->begin(), Directions->end(), *direction) != Directions->end();
}

std::string BlockPair::ToString() const {
  return RecordText("BlockPair")
      .Add("Kind", Kind)
      .Add("Dialer", Dialer != nullptr ? "BlockFactory" : "")
      .Add("Listener", Listener != nullptr ? "BlockFactory" : "")
      .Add("RunsAsTarget", RunsAsTarget)
      .Add("OnDemandOnly", OnDemandOnly)
      .Add("Directions", Directions ? "vector<string>" : "")
      .Finish();
}

const std::vector<BlockPair>& BlockCatalog::All() {
  static const std::vector<BlockPair> table = MakeTable();
  return table;
}

const std::vector<std::string>& BlockCatalog::PairKinds() {
  static const std::vector<std::string> kinds = KindsWhere([](const BlockPair& p) { return p.Listener != nullptr; });
  return kinds;
}

const std::vector<std::string>& BlockCatalog::AgentKinds() {
  static const std::vector<std::string> kinds =
      KindsWhere([](const BlockPair& p) { return p.Listener != nullptr || p.RunsAsTarget; });
  return kinds;
}

const BlockPair* BlockCatalog::Find(std::string_view kindId) noexcept {
  for (const BlockPair& pair : All()) {
    if (pair.Kind == kindId) return &pair;
  }
  return nullptr;
}

}  // namespace varnel
