/*
 * Checks the block catalogue against a table written out by hand: the order of the kinds, the
 * blocks their factories build, the flags and the direction lists. The table keeps one type check
 * per side, and the main test builds a block from each factory and hands it to the check of the
 * same row. The other tests pin the derived kind lists, the exact lookup, the direction rule, and
 * the equality and text form of a pair. Every test reads the same catalogue, so a kind that is
 * added or moved has to be changed in the table and in the kind lists too.
 */
#include "varnel/measurement/catalog/block_catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "support/capture_sink.hpp"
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

namespace varnel {
namespace {

using Directions = std::optional<std::vector<std::string>>;

// Whether a factory built the named class; null for a side that has no
// block (yet).
using BuiltCheck = bool (*)(IBlock*);
// The cast also succeeds for a class derived from Block, so this shows that the block can be used
// as a Block, not that it has exactly that class.
template <class Block>
bool Built(IBlock* block) {
  return dynamic_cast<Block*>(block) != nullptr;
}
// The tcp_echo pair's listener records the agent's rows; the hold pair's,
// the same class, records none.
bool RecordingEchoListener(IBlock* block) {
  auto* listener = dynamic_cast<TcpEchoListener*>(block);
  return listener != nullptr && listener->Rows() != nullptr;
}
// Rows() is null here and must be set in RecordingEchoListener, so no listener passes both checks
// and swapping the tcp_echo and hold factories is noticed.
bool SilentEchoListener(IBlock* block) {
  auto* listener = dynamic_cast<TcpEchoListener*>(block);
  return listener != nullptr && listener->Rows() == nullptr && listener->TcpInfo() == nullptr;
}

struct Expected {
  const char* Kind;
  BuiltCheck Dialer;
  BuiltCheck Listener;
  bool RunsAsTarget;
  bool OnDemandOnly;
  // Empty means the kind takes any direction; a list names the only ones it takes.
  Directions Allowed;
};

// The catalogue in its order; null: the kind has no such side.
const std::vector<Expected>& Table() {
  static const std::vector<Expected> table = {
      {"udp_echo", &Built<UdpEchoDialer>, &Built<UdpEchoListener>, false, false, std::nullopt},
      {"tcp_echo", &Built<TcpEchoDialer>, &RecordingEchoListener, false, false, std::nullopt},
      {"udp_train", &Built<TrainDialer>, &Built<TrainListener>, false, true, std::vector<std::string>{"rev"}},
      {"tcp_bulk", &Built<TcpBulkDialer>, &Built<TcpBulkListener>, false, true, std::vector<std::string>{"fwd", "rev"}},
      {"connect", &Built<ConnectDialer>, &Built<IdleListener>, true, false, std::nullopt},
      {"hold", &Built<HoldDialer>, &SilentEchoListener, false, false, std::nullopt},
      {"icmp_echo", &Built<IcmpEchoSolo>, nullptr, true, false, std::nullopt},
  };
  return table;
}

TEST(BlockCatalogTest, EveryKindInOrderWithItsBlocksAndFlags) {
  const auto& all = BlockCatalog::All();
  // The loop below indexes Table() with the catalogue's positions, so a longer catalogue must stop
  // here before it reads past the table's end.
  ASSERT_EQ(all.size(), Table().size());
  auto env = std::make_shared<BlockEnv>();
  auto sink = std::make_shared<testing::CaptureSink>();
  // One sink serves all kinds, so a row sent by any block built so far would show in the count
  // below.
  env->Sink = sink;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Expected& want = Table()[i];
    const BlockPair& pair = all[i];
    SCOPED_TRACE(want.Kind);
    EXPECT_EQ(pair.Kind, want.Kind);
    EXPECT_EQ(pair.RunsAsTarget, want.RunsAsTarget);
    EXPECT_EQ(pair.OnDemandOnly, want.OnDemandOnly);
    EXPECT_EQ(pair.Directions, want.Allowed);
    // Every kind of the pair table is a kind of the protocol's catalogue.
    ASSERT_TRUE(Kinds::Find(pair.Kind));

    auto spec = BlockSpec::TryCreate(pair.Kind, nullptr, 4, 7444, FragmentScope());
    ASSERT_TRUE(spec);
    for (const auto& [factory, check] : {std::pair{pair.Dialer, want.Dialer}, std::pair{pair.Listener, want.Listener}}) {
      // A side must be absent in both or present in both. For icmp_echo's listener both are null,
      // and the next line skips it before anything is called.
      ASSERT_EQ(factory == nullptr, check == nullptr);
      if (factory == nullptr) continue;
      // Building starts nothing: the block holds its BlockEnv and BlockSpec and waits.
      const std::shared_ptr<IBlock> block = factory(env, *spec);
      ASSERT_TRUE(block);
      EXPECT_TRUE(check(block.get()));
      EXPECT_EQ(sink->Count(), 0u);
      const auto* base = dynamic_cast<const BlockBase*>(block.get());
      ASSERT_NE(base, nullptr);
      // Addresses are compared: the block must refer to this very environment, not to an equal
      // copy.
      EXPECT_EQ(&base->Env(), env.get());
      EXPECT_EQ(base->Spec().Kind().Id(), pair.Kind);
    }
  }
}

TEST(BlockCatalogTest, KindListsFollowTheTable) {
  // icmp_echo has no listener: the probe refuses it as a line task or
  // phase, though it is a kind the agents know.
  const std::vector<std::string> pairKinds = {"udp_echo", "tcp_echo", "udp_train", "tcp_bulk", "connect", "hold"};
  const std::vector<std::string> agentKinds = {"udp_echo", "tcp_echo", "udp_train", "tcp_bulk",
                                               "connect",  "hold",     "icmp_echo"};
  // Vectors compare by position as well, so these lists also fix the order.
  EXPECT_EQ(BlockCatalog::PairKinds(), pairKinds);
  EXPECT_EQ(BlockCatalog::AgentKinds(), agentKinds);
}

TEST(BlockCatalogTest, FindIsExact) {
  for (const BlockPair& pair : BlockCatalog::All()) {
    SCOPED_TRACE(pair.Kind);
    // Find must return the catalogue's own element. Two rows with the same kind would fail here,
    // because one lookup cannot give both addresses.
    EXPECT_EQ(BlockCatalog::Find(pair.Kind), &pair);
  }
  // Near misses: other case, a trailing space, an empty name, a hyphen for the underscore, and a
  // name that is no kind.
  const char* missing[] = {"ICMP_ECHO", "Connect", "connect ", "", "udp-echo", "ping"};
  for (const char* kind : missing) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(BlockCatalog::Find(kind), nullptr);
  }
}

TEST(BlockCatalogTest, SupportsDirection) {
  struct Case {
    const char* Kind;
    std::optional<std::string_view> Direction;
    bool Supported;
  };
  // A missing direction passes even where a list exists. With a list the text must match an entry
  // exactly, so "REV" fails for udp_train; without one even "" and "anything" pass.
  const Case cases[] = {
      {"udp_train", "rev", true},          {"udp_train", std::nullopt, true}, {"udp_train", "fwd", false},
      {"udp_train", "bidir", false},       {"udp_train", "REV", false},       {"tcp_bulk", "fwd", true},
      {"tcp_bulk", "rev", true},           {"tcp_bulk", "bidir", false},      {"tcp_bulk", std::nullopt, true},
      {"udp_echo", "bidir", true},         {"udp_echo", "anything", true},    {"udp_echo", "", true},
      {"connect", "fwd", true},            {"icmp_echo", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Kind) + " " + std::string(c.Direction.value_or("(none)")));
    const BlockPair* pair = BlockCatalog::Find(c.Kind);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->SupportsDirection(c.Direction), c.Supported);
  }
}

TEST(BlockPairTest, EqualityAndTextForm) {
  const BlockPair& connect = *BlockCatalog::Find("connect");
  BlockPair copy = connect;
  EXPECT_EQ(copy, connect);
  copy.Listener = nullptr;
  EXPECT_NE(copy, connect);
  // Restores the listener, so that the next inequality rests on the directions alone.
  copy = connect;
  copy.Directions = std::vector<std::string>{"rev"};
  EXPECT_NE(copy, connect);
  // Direction lists compare by their entries.
  BlockPair same = connect;
  same.Directions = std::vector<std::string>{"rev"};
  EXPECT_EQ(same, copy);
  EXPECT_NE(*BlockCatalog::Find("icmp_echo"), connect);

  // A set factory prints as a fixed word and a null one as nothing. Absent directions also print
  // nothing, which leaves two spaces before the closing brace; a list prints its type, not its
  // entries.
  EXPECT_EQ(connect.ToString(),
            "BlockPair { Kind = connect, Dialer = BlockFactory, Listener = BlockFactory, RunsAsTarget = True, "
            "OnDemandOnly = False, Directions =  }");
  EXPECT_EQ(BlockCatalog::Find("icmp_echo")->ToString(),
            "BlockPair { Kind = icmp_echo, Dialer = BlockFactory, Listener = , RunsAsTarget = True, "
            "OnDemandOnly = False, Directions =  }");
  EXPECT_NE(BlockCatalog::Find("udp_train")->ToString().find("Directions = vector<string>"), std::string::npos);
}

}  // namespace
}  // namespace varnel
