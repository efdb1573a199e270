// Fault runs of varnel-probe as an operator runs it, measuring against one
// loopback agent with its panel link sealed: the panel is killed and comes
// back on the same port, or the agent resets its link in the middle of a
// chunk. The probe must ride out either without a restart: the other link
// undisturbed, the broken one up again, no chunk delivered twice, and no
// key, signature or derived secret of the run in its log.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "dravin/core/base64.hpp"
#include "dravin/identity/node_identity.hpp"
#include "support/child_process.hpp"
#include "support/identity_dir_builder.hpp"
#include "support/log_secrets.hpp"
#include "support/loopback_panel.hpp"
#include "support/loopback_udp.hpp"
#include "support/measurement_agent.hpp"
#include "support/passkey_builder.hpp"
#include "support/probe_program.hpp"
#include "support/temp_dir.hpp"

namespace varnel::testing {
namespace {

using dravin::testing::AgentHandshake;
using dravin::testing::AgentHandshakeLogic;
using dravin::testing::IdentityDirBuilder;
using dravin::testing::LogSecrets;
using dravin::testing::LoopbackPanel;
using dravin::testing::OperatorChainBuilder;
using dravin::testing::PanelConnection;
using dravin::testing::TempDir;
using dravin::testing::TestPasskey;
using dravin::testing::TestCertificate;
using dravin::testing::TestPki;

constexpr const char* kAgentId = "agt-fault-1";
constexpr const char* kTestId = "fault-test";

const std::string kLinkUp = "msg=\"link up\"";
const std::string kLinkDown = "msg=\"link down, retrying\"";
const std::string kSessionUp = "msg=\"agent session up\"";
const std::string kSessionEnded = "msg=\"agent session ended\"";
const std::string kConnectionFailed = "msg=\"agent connection failed\"";

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

bool Acknowledged(const AgentPeer& peer, const std::string& id) {
  for (const auto& ack : peer.AcksSent()) {
    if (std::find(ack.begin(), ack.end(), id) != ack.end()) return true;
  }
  return false;
}

class LinkFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.WriteIdentity();
    OperatorChainBuilder chain;
    chain.Add({.Keys = {&owner_}, .Servers = {ToBytes(serverKey_.Spki())}, .Signer = &owner_});
    identity_.WriteTrust(chain, {owner_.CredentialId()});

    // Every secret of the run the fixtures hold, whether or not the probe
    // ever had it: a key of another party in its log is as wrong.
    secrets_.AddPrivateKey("node key", identity_.NodeKey().Key());
    secrets_.AddPrivateKey("TLS key", identity_.TlsKey().Key());
    secrets_.AddPrivateKey("server key", serverKey_.Key());
    const TestCertificate& agentCertificate = TestPki::Shared().SelfSignedLeaf;
    secrets_.AddPrivateKey("agent key", dravin::NodeIdentity::FromPkcs8(agentCertificate.PrivateKeyDer).Key());
    const std::vector<std::uint8_t> probeTlsSpki = ToBytes(identity_.TlsKey().Spki());
    secrets_.AddBytes("knock key", AgentHandshakeLogic(agentCertificate, probeTlsSpki).KnockKey());

    MeasurementAgentOptions agentOptions;
    agentOptions.Link.ProbeSpki = probeTlsSpki;
    agent_ = std::make_unique<MeasurementAgent>(agentOptions);

    const boost::json::object config{
        {"dravin", {{"server", panel_.Address("/console")}, {"identity_dir", identity_.Directory().string()}}}};
    dir_.Write("probe.json", boost::json::serialize(config));
    probe_ = std::make_unique<ChildProcess>(ProbeProgram(),
                                            ProbeChildOptions({"--config", (dir_ / "probe.json").string()}));

    ASSERT_NO_FATAL_FAILURE(ConnectPanel(1, &first_));
    ASSERT_NO_FATAL_FAILURE(PushAgents(*first_, 7));
    ASSERT_NO_FATAL_FAILURE(NextPeer(1, &peer_));
  }

  // The next connection at the panel, through the sealed handshake and the
  // hello, until the probe logs its `linkUps`-th "link up".
  void ConnectPanel(std::size_t linkUps, std::shared_ptr<PanelConnection>* out) {
    auto connection = panel_.Accept(kProbeStartLimit);
    ASSERT_NE(connection, nullptr) << probe_->Stderr();
    ASSERT_TRUE(connection->Handshake(ToBytes(identity_.NodeKey().Spki()), {.ServerKey = &serverKey_}))
        << probe_->Stderr();
    EXPECT_TRUE(connection->HasCipher());
    if (const auto signature = connection->AuthSignatureReceived(); !signature.empty()) {
      secrets_.AddBytes("panel auth signature", signature);
    }
    secrets_.AddBytes("server signature", connection->ServerSignatureSent());
    if (const auto keys = connection->LinkKeys()) {
      secrets_.AddBytes("link key (first half)", keys->View().first(32));
      secrets_.AddBytes("link key (second half)", keys->View().last(32));
    }
    *out = connection;
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(probe_->Stderr(), kLinkUp) >= linkUps; }, kProbeStartLimit))
        << probe_->Stderr();
  }

  // The panel's agent list, naming the one agent, and the probe's answer.
  void PushAgents(PanelConnection& connection, std::int64_t requestId) {
    const std::string publicKey = dravin::Base64::Encode(std::span(agent_->Spki().data(), agent_->Spki().size()));
    const boost::json::object list{
        {"version", 1},
        {"agents", boost::json::array{boost::json::object{{"agent_id", kAgentId},
                                                          {"name", "loopback"},
                                                          {"host", "127.0.0.1"},
                                                          {"tcp_port", agent_->Port()},
                                                          {"udp_ports", boost::json::array()},
                                                          {"public_key", publicKey}}}}};
    ASSERT_TRUE(connection.PushState(requestId, "probe_agents", 1, boost::json::serialize(list)));
    const auto answer = connection.ReceiveResponse();
    ASSERT_TRUE(answer.has_value()) << probe_->Stderr();
    ASSERT_EQ(answer->at("id").to_number<std::int64_t>(), requestId) << boost::json::serialize(*answer);
    EXPECT_EQ(answer->at("result").at("applied_version").to_number<std::int64_t>(), 1);
    EXPECT_EQ(answer->at("result").at("rejected"), boost::json::array()) << boost::json::serialize(*answer);
  }

  // The agent's next link, once the probe has logged its `sessionsUp`-th
  // "agent session up"; the secrets of its handshake are noted.
  void NextPeer(std::size_t sessionsUp, std::shared_ptr<AgentPeer>* out) {
    auto peer = agent_->NextPeer(kProbeStartLimit);
    ASSERT_NE(peer, nullptr) << probe_->Stderr();
    for (std::optional<AgentHandshake> record = agent_->NextHandshake(std::chrono::milliseconds(0)); record;
         record = agent_->NextHandshake(std::chrono::milliseconds(0))) {
      if (record->Knock.size() == dravin::NodeIdentity::KnockTokenSize) secrets_.AddBytes("knock", record->Knock);
      if (record->Request) {
        if (const auto signature = dravin::Base64::Decode(record->Request->Signature)) {
          secrets_.AddBytes("peer auth signature", *signature);
        }
      }
      if (record->Credentials) secrets_.AddBytes("data-session key", record->Credentials->Key());
    }
    *out = peer;
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(probe_->Stderr(), kSessionUp) >= sessionsUp; }, kProbeStartLimit))
        << probe_->Stderr();
  }

  // One short udp_echo phase on `peer`: the chunks it shipped, each whole
  // and decoded, and acknowledged unless the agent drops its acks.
  void ShipPhase(AgentPeer& peer, std::int32_t phase, std::vector<AgentChunk>* shipped) {
    SCOPED_TRACE(phase);
    const std::size_t before = peer.Chunks().size();
    const auto stream = static_cast<std::uint32_t>(phase);
    ASSERT_EQ(peer.StartPhase(kTestId, phase, "udp_echo", {{"rate_hz", 50}}, stream), std::optional<bool>(true))
        << probe_->Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::optional<std::int64_t> fragments = peer.EndPhase(kTestId, phase, stream, 0, std::chrono::seconds(15));
    ASSERT_TRUE(fragments.has_value()) << probe_->Stderr();
    ASSERT_GE(*fragments, 1);
    const std::size_t total = before + static_cast<std::size_t>(*fragments);
    ASSERT_TRUE(peer.WaitForChunks(total)) << probe_->Stderr();
    const std::vector<AgentChunk> chunks = peer.Chunks();
    ASSERT_EQ(chunks.size(), total);
    for (std::size_t i = before; i < total; ++i) {
      const AgentChunk& chunk = chunks[i];
      ASSERT_TRUE(chunk.Chunk.has_value()) << chunk.DecodeError;
      EXPECT_EQ(chunk.Chunk->Header.at("phase").as_int64(), phase);
      shipped->push_back(chunk);
    }
  }

  void ExpectAcknowledged(const AgentPeer& peer, const std::vector<AgentChunk>& chunks) {
    for (const AgentChunk& chunk : chunks) {
      EXPECT_TRUE(WaitUntil([&] { return Acknowledged(peer, chunk.Id); })) << chunk.Id;
    }
  }

  bool ProbeRunning() { return !probe_->WaitForExit(std::chrono::milliseconds(0)).has_value(); }

  // SIGTERM ends the run cleanly, and its log holds no secret.
  void StopProbe() { ASSERT_NO_FATAL_FAILURE(ExpectStopsCleanly(*probe_, &secrets_)); }

  TempDir dir_;
  IdentityDirBuilder identity_{dir_ / "id"};
  const TestPasskey owner_{"cred-owner"};
  const dravin::NodeIdentity serverKey_ = dravin::NodeIdentity::Create();
  LogSecrets secrets_;
  std::unique_ptr<MeasurementAgent> agent_;
  LoopbackPanel panel_;
  // After the panel and the agent: it goes before them.
  std::unique_ptr<ChildProcess> probe_;
  std::shared_ptr<PanelConnection> first_;
  std::shared_ptr<AgentPeer> peer_;
};

TEST_F(LinkFaultsTest, APanelKilledAndRestartedGetsAFreshLinkWhileTheAgentSessionMeasuresOn) {
  std::vector<AgentChunk> chunks;
  ASSERT_NO_FATAL_FAILURE(ShipPhase(*peer_, 1, &chunks));

  panel_.Kill();
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(probe_->Stderr(), kLinkDown) >= 1; }, kProbeStartLimit))
      << probe_->Stderr();
  // With the panel gone, the agent session measures on and its chunks are
  // taken and acknowledged as before.
  ASSERT_NO_FATAL_FAILURE(ShipPhase(*peer_, 2, &chunks));
  ExpectAcknowledged(*peer_, chunks);
  // The panel stays away long enough for an attempt to find nothing there.
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(probe_->Stderr(), kLinkDown) >= 2; }, kProbeStartLimit))
      << probe_->Stderr();
  EXPECT_TRUE(ProbeRunning()) << probe_->Stderr();

  panel_.Start();
  std::shared_ptr<PanelConnection> second;
  ASSERT_NO_FATAL_FAILURE(ConnectPanel(2, &second));
  // A fresh authentication, not a replay of the first: its own challenge
  // and its own signature.
  EXPECT_NE(second->Nonce(), first_->Nonce());
  EXPECT_NE(second->AuthSignatureReceived(), first_->AuthSignatureReceived());
  ASSERT_NO_FATAL_FAILURE(PushAgents(*second, 8));
  ASSERT_NO_FATAL_FAILURE(ShipPhase(*peer_, 3, &chunks));
  ExpectAcknowledged(*peer_, chunks);

  // The same agent in the list again keeps its session: no new link, no
  // session ended, the old one still live.
  EXPECT_EQ(agent_->NextPeer(std::chrono::milliseconds(0)), nullptr);
  EXPECT_EQ(agent_->LivePeers(), 1u);
  EXPECT_EQ(Occurrences(probe_->Stderr(), kSessionUp), 1u) << probe_->Stderr();
  EXPECT_EQ(Occurrences(probe_->Stderr(), kSessionEnded), 0u) << probe_->Stderr();
  EXPECT_EQ(Occurrences(probe_->Stderr(), kConnectionFailed), 0u) << probe_->Stderr();

  // Every chunk once, on the agent's link; the probe queues nothing of its
  // own towards the panel, before the kill or after.
  std::set<std::string> ids;
  for (const AgentChunk& chunk : peer_->Chunks()) EXPECT_TRUE(ids.insert(chunk.Id).second) << chunk.Id;
  EXPECT_EQ(ids.size(), chunks.size());
  EXPECT_TRUE(first_->TakeOutboxFrames().empty());
  EXPECT_TRUE(second->TakeOutboxFrames().empty());

  EXPECT_TRUE(ProbeRunning()) << probe_->Stderr();
  StopProbe();
}

TEST_F(LinkFaultsTest, AnAgentResetMidChunkEndsItsSessionAndANewSessionShipsOnlyNewChunks) {
  // Chunks that reached the agent whole but were never acknowledged, then
  // one cut in the middle: all of them belong to the old session alone.
  std::vector<AgentChunk> unacknowledged;
  peer_->SetDropAcks(true);
  ASSERT_NO_FATAL_FAILURE(ShipPhase(*peer_, 1, &unacknowledged));
  peer_->ResetMidNextChunk();
  ASSERT_EQ(peer_->StartPhase(kTestId, 2, "udp_echo", {{"rate_hz", 50}}, 2), std::optional<bool>(true))
      << probe_->Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Its answer may or may not come before the chunk that ends the link.
  peer_->EndPhase(kTestId, 2, 2, 0, std::chrono::seconds(15));
  ASSERT_TRUE(WaitUntil([&] { return peer_->CutChunkId().has_value(); }, kProbeStartLimit)) << probe_->Stderr();
  const std::string cut = *peer_->CutChunkId();
  ASSERT_TRUE(peer_->WaitForEnd());

  std::shared_ptr<AgentPeer> second;
  ASSERT_NO_FATAL_FAILURE(NextPeer(2, &second));
  EXPECT_NE(second->SessionId(), peer_->SessionId());
  EXPECT_EQ(Occurrences(probe_->Stderr(), kSessionEnded), 1u) << probe_->Stderr();
  EXPECT_NE(probe_->Stderr().find(kSessionEnded + " agent=" + kAgentId), std::string::npos) << probe_->Stderr();

  std::vector<AgentChunk> fresh;
  ASSERT_NO_FATAL_FAILURE(ShipPhase(*second, 3, &fresh));
  ExpectAcknowledged(*second, fresh);
  // The new session's outbox started empty: what came first on it is the
  // new phase, nothing of the old session's.
  EXPECT_EQ(second->Chunks().size(), fresh.size());

  // No whole chunk twice across both sessions, and the cut one never again.
  std::set<std::string> ids;
  for (const auto& peer : {peer_, second}) {
    for (const AgentChunk& chunk : peer->Chunks()) {
      EXPECT_TRUE(chunk.Chunk.has_value()) << chunk.DecodeError;
      EXPECT_TRUE(ids.insert(chunk.Id).second) << "delivered twice: " << chunk.Id;
      EXPECT_NE(chunk.Id, cut);
    }
  }
  EXPECT_EQ(ids.size(), unacknowledged.size() + fresh.size());

  // The panel link never noticed.
  EXPECT_EQ(agent_->LivePeers(), 1u);
  EXPECT_EQ(Occurrences(probe_->Stderr(), kLinkUp), 1u) << probe_->Stderr();
  EXPECT_EQ(Occurrences(probe_->Stderr(), kLinkDown), 0u) << probe_->Stderr();
  EXPECT_TRUE(ProbeRunning()) << probe_->Stderr();
  StopProbe();
}

}  // namespace
}  // namespace varnel::testing
