// varnel-probe as an operator runs it, measuring: the loopback panel hands
// it an agent list naming one loopback agent, the probe dials that agent
// with the TLS key of its identity directory, and a test phase the agent
// starts ships chunks the agent decodes and acknowledges. Nothing but the
// program's stderr, exit code and the two loopback ends to go by.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "dravin/core/base64.hpp"
#include "support/child_process.hpp"
#include "support/identity_dir_builder.hpp"
#include "support/loopback_panel.hpp"
#include "support/loopback_udp.hpp"
#include "support/measurement_agent.hpp"
#include "support/passkey_builder.hpp"
#include "support/probe_program.hpp"
#include "support/temp_dir.hpp"

namespace varnel::testing {
namespace {

using dravin::testing::IdentityDirBuilder;
using dravin::testing::LoopbackPanel;
using dravin::testing::OperatorChainBuilder;
using dravin::testing::TempDir;
using dravin::testing::TestPasskey;


std::string Text(const boost::json::object& object, const char* member) {
  const boost::json::value* value = object.if_contains(member);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

TEST(ProbeMeasuresTest, APushedAgentGetsASessionWhosePhaseChunksItAcknowledges) {
  TempDir dir;
  IdentityDirBuilder identity(dir / "id");
  const TestPasskey owner("cred-owner");
  identity.WriteIdentity();
  OperatorChainBuilder chain;
  chain.Add({.Keys = {&owner}, .Signer = &owner});
  identity.WriteTrust(chain, {owner.CredentialId()});

  // The agent admits only the key in tls.pfx, for the knock and the
  // authentication alike.
  MeasurementAgentOptions agentOptions;
  agentOptions.Link.ProbeSpki = ToBytes(identity.TlsKey().Spki());
  MeasurementAgent agent(agentOptions);

  LoopbackPanel panel;
  dir.Write("probe.json",
            boost::json::serialize(boost::json::object{
                {"dravin", {{"server", panel.Address("/console")}, {"identity_dir", identity.Directory().string()}}}}));
  ChildProcess probe(ProbeProgram(), ProbeChildOptions({"--config", (dir / "probe.json").string()}));

  auto connection = panel.Accept(kProbeStartLimit);
  ASSERT_NE(connection, nullptr) << probe.Stderr();
  ASSERT_TRUE(connection->Handshake(ToBytes(identity.NodeKey().Spki()))) << probe.Stderr();
  ASSERT_TRUE(probe.WaitForStderr("msg=\"link up\"")) << probe.Stderr();

  const std::string publicKey = dravin::Base64::Encode(std::span(agent.Spki().data(), agent.Spki().size()));
  const boost::json::object list{
      {"version", 1},
      {"agents", boost::json::array{boost::json::object{{"agent_id", "agt-e2e-1"},
                                                        {"name", "loopback"},
                                                        {"host", "127.0.0.1"},
                                                        {"tcp_port", agent.Port()},
                                                        {"udp_ports", boost::json::array()},
                                                        {"public_key", publicKey}}}}};
  ASSERT_TRUE(connection->PushState(7, "probe_agents", 1, boost::json::serialize(list)));
  const auto answer = connection->ReceiveResponse();
  ASSERT_TRUE(answer.has_value()) << probe.Stderr();
  EXPECT_EQ(answer->at("result").at("rejected"), boost::json::array()) << boost::json::serialize(*answer);

  auto peer = agent.NextPeer(kProbeStartLimit);
  ASSERT_NE(peer, nullptr) << probe.Stderr();
  ASSERT_TRUE(probe.WaitForStderr("agent session up")) << probe.Stderr();

  // A phase ships at its end, without waiting for the line tasks' flush.
  // Its chunks must hold echoes that went through the agent's data plane:
  // a phase on a loaded machine may end before its first packet, so a few
  // more are tried, each a fraction of a second.
  const auto acknowledged = [&](const std::string& id) {
    for (const auto& ack : peer->AcksSent()) {
      if (std::find(ack.begin(), ack.end(), id) != ack.end()) return true;
    }
    return false;
  };
  std::size_t shipped = 0;
  std::int64_t echoed = 0;
  for (std::int32_t phase = 1; phase <= 10 && echoed == 0; ++phase) {
    SCOPED_TRACE(phase);
    const auto stream = static_cast<std::uint32_t>(phase);
    ASSERT_EQ(peer->StartPhase("e2e-test", phase, "udp_echo", {{"rate_hz", 50}}, stream), std::optional<bool>(true))
        << probe.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::optional<std::int64_t> fragments =
        peer->EndPhase("e2e-test", phase, stream, 0, std::chrono::seconds(15));
    ASSERT_TRUE(fragments.has_value()) << probe.Stderr();
    ASSERT_GE(*fragments, 1);
    shipped += static_cast<std::size_t>(*fragments);
    ASSERT_TRUE(peer->WaitForChunks(shipped)) << probe.Stderr();
    const std::vector<AgentChunk> chunks = peer->Chunks();
    ASSERT_EQ(chunks.size(), shipped);
    for (std::size_t i = shipped - static_cast<std::size_t>(*fragments); i < shipped; ++i) {
      const AgentChunk& chunk = chunks[i];
      ASSERT_TRUE(chunk.Chunk.has_value()) << chunk.DecodeError;
      EXPECT_EQ(chunk.Channel, 17);
      EXPECT_EQ(Text(chunk.Chunk->Header, "kind"), "udp_echo");
      EXPECT_EQ(Text(chunk.Chunk->Header, "test_id"), "e2e-test");
      EXPECT_EQ(chunk.Chunk->Header.at("phase").as_int64(), phase);
      EXPECT_EQ(Text(chunk.Chunk->Header, "agent_id"), "agt-e2e-1");
      EXPECT_EQ(Text(chunk.Chunk->Header, "probe_id"), IdentityDirBuilder::kDefaultNodeId);
      EXPECT_TRUE(WaitUntil([&] { return acknowledged(chunk.Id); })) << chunk.Id;
      // An echo that came back carries the probe's receive stamp.
      for (const DecodedStream& decoded : chunk.Chunk->Streams) {
        for (const DecodedColumn& column : decoded.Columns) {
          if (column.Name != "t4") continue;
          echoed += std::count_if(column.Rows.begin(), column.Rows.end(),
                                  [](const std::optional<std::int64_t>& row) { return row.has_value(); });
        }
      }
    }
  }
  EXPECT_GT(echoed, 0) << "no echo reached a chunk; stderr: " << probe.Stderr();

  ASSERT_NO_FATAL_FAILURE(ExpectStopsCleanly(probe));
}

}  // namespace
}  // namespace varnel::testing
