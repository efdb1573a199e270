#pragma once
// Which blocks implement each measurement kind: the dialer that the probe
// runs, the listener that the agent runs, and what the kind allows. The
// probe's session looks a kind up here before it starts a line task or a
// test phase: it refuses a kind without a listener, checks the phase's
// direction with SupportsDirection, and builds the dialer through its
// factory.
//
// A factory only constructs: the block starts nothing until RunningBlock
// runs it. Lookups go by the kind's id, exactly (case-sensitive).

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/measurement/model/block.hpp"
#include "varnel/measurement/model/block_env.hpp"
#include "varnel/measurement/model/block_specs.hpp"

namespace varnel {

// Makes one block of a kind from the session's environment and the
// block's spec. A plain function, so that pairs compare by their factories.
using BlockFactory = std::shared_ptr<IBlock> (*)(std::shared_ptr<const BlockEnv> env, BlockSpec spec);

// The factory of a block class constructed from (env, spec), followed by
// fixed constructor arguments where a class serves two kinds:
// &MakeBlock<TcpEchoListener, false> is the listener that records nothing.
template <class Block, auto... Fixed>
std::shared_ptr<IBlock> MakeBlock(std::shared_ptr<const BlockEnv> env, BlockSpec spec) {
  return std::make_shared<Block>(std::move(env), std::move(spec), Fixed...);
}

struct BlockPair {
  std::string Kind;
  // The probe's side.
  BlockFactory Dialer = nullptr;
  // The agent's side; null for a kind that needs no peer process.
  BlockFactory Listener = nullptr;
  // The kind can run against a bare target address.
  bool RunsAsTarget = false;
  // The kind is meant for tests only, not for standing line tasks.
  bool OnDemandOnly = false;
  // The directions a phase may ask for; none allows every direction.
  std::optional<std::vector<std::string>> Directions;

  // True without a direction list or without a direction; otherwise
  // whether the list holds it exactly.
  bool SupportsDirection(std::optional<std::string_view> direction) const;

  bool operator==(const BlockPair&) const = default;
  // "BlockPair { Kind = connect, Dialer = BlockFactory, ... }".
  std::string ToString() const;
};

inline std::ostream& operator<<(std::ostream& out, const BlockPair& pair) { return out << pair.ToString(); }

class BlockCatalog {
 public:
  // udp_echo, tcp_echo, udp_train, tcp_bulk, connect, hold, icmp_echo.
  static const std::vector<BlockPair>& All();
  // In catalogue order, the kinds that have a listener: those the probe
  // runs as line tasks and test phases.
  static const std::vector<std::string>& PairKinds();
  // In catalogue order, the kinds that have a listener or run against a
  // target.
  static const std::vector<std::string>& AgentKinds();
  // The pair of exactly this kind id, or null.
  static const BlockPair* Find(std::string_view kindId) noexcept;
};

}  // namespace varnel
