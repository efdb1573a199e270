// varnel-probe whose files live on a disk that runs full: its identity
// directory and its state directory on a small tmpfs of their own, filled to
// the last byte while the panel hands it a new agent list or a newer
// operator set. What a full disk may cost is the new file only: the probe
// goes on with what it was given, says in its log that the file was not
// saved, leaves the old file exactly as it was and no half-written
// temporary beside it, and saves the next change once there is room again.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "dravin/core/base64.hpp"
#include "dravin/hosting/trust_anchor.hpp"
#include "support/capturing_log.hpp"
#include "support/child_process.hpp"
#include "support/identity_dir_builder.hpp"
#include "support/log_secrets.hpp"
#include "support/loopback_panel.hpp"
#include "support/loopback_udp.hpp"
#include "support/measurement_agent.hpp"
#include "support/passkey_builder.hpp"
#include "support/probe_program.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using dravin::testing::ChallengeScript;
using dravin::testing::IdentityDirBuilder;
using dravin::testing::LogSecrets;
using dravin::testing::LoopbackPanel;
using dravin::testing::OperatorChainBuilder;
using dravin::testing::PanelConnection;
using dravin::testing::SmallTmpfs;
using dravin::testing::TempDir;
using dravin::testing::TestPasskey;


// What the system says about ENOSPC, as the product's error texts carry it.
constexpr std::string_view kNoSpace = "No space left on device";

// The first log line holding `needle`, empty when there is none.
std::string LineWith(std::string_view log, std::string_view needle) {
  const std::size_t at = log.find(needle);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = log.rfind('\n', at);
  const std::size_t end = log.find('\n', at);
  const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
  return std::string(log.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

// Files of a directory that a write left half-done.
std::vector<std::string> Temporaries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

std::string Read(const fs::path& path) { return TempDir::Read(path); }

json::object AgentEntry(const std::string& id, const MeasurementAgent& agent) {
  return {{"agent_id", id},
          {"name", id},
          {"host", "127.0.0.1"},
          {"tcp_port", agent.Port()},
          {"udp_ports", json::array()},
          {"public_key", dravin::Base64::Encode(std::span(agent.Spki().data(), agent.Spki().size()))}};
}

json::array ChainJson(const OperatorChainBuilder& chain) {
  json::array statements;
  for (const auto& dto : chain.Dtos()) {
    statements.push_back({{"statement", dto.Statement.value_or("")},
                          {"credential_id", dto.CredentialId.value_or("")},
                          {"authenticator_data", dto.AuthenticatorData.value_or("")},
                          {"client_data_json", dto.ClientDataJson.value_or("")},
                          {"signature", dto.Signature.value_or("")}});
  }
  return statements;
}

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (disk_.MountError() == EPERM) GTEST_SKIP() << disk_.Problem();
    ASSERT_TRUE(disk_.Mounted()) << disk_.Problem();

    identity_.WriteIdentity();
    pinned_.Add({.Keys = {&owner_}, .Signer = &owner_});
    identity_.WriteTrust(pinned_, {owner_.CredentialId()});
    std::ofstream(Config(), std::ios::binary)
        << json::serialize(json::object{
               {"dravin", {{"server", panel_.Address("/console")}, {"identity_dir", identity_.Directory().string()}}}});

    secrets_.AddPrivateKey("node key", identity_.NodeKey().Key());
    secrets_.AddPrivateKey("tls key", identity_.TlsKey().Key());
    secrets_.AddPrivateKey("owner passkey", owner_.Key());
    secrets_.AddPrivateKey("server key", serverKey_.Key());
    AddChainSecrets(pinned_);
  }

  fs::path Config() const { return disk_ / "probe.json"; }
  fs::path AgentsFile() const { return disk_ / "agents.json"; }
  fs::path TrustFile() const { return identity_.Directory() / "trust.json"; }

  std::unique_ptr<ChildProcess> StartProbe() const {
    return std::make_unique<ChildProcess>(ProbeProgram(), ProbeChildOptions({"--config", Config().string()}));
  }

  // The probe's next connection, authenticated and past its hello; its
  // handshake signatures join the secrets its log must not show.
  std::shared_ptr<PanelConnection> Connect(ChildProcess& probe, const ChallengeScript& script = {}) {
    const std::size_t linksBefore = Occurrences(probe.Stderr(), "msg=\"link up\"");
    auto connection = panel_.Accept(kProbeStartLimit);
    if (connection == nullptr) {
      ADD_FAILURE() << "no connection; stderr: " << probe.Stderr();
      return nullptr;
    }
    if (!connection->Handshake(ToBytes(identity_.NodeKey().Spki()), script)) {
      ADD_FAILURE() << "handshake failed; stderr: " << probe.Stderr();
      return nullptr;
    }
    if (!WaitUntil([&] { return Occurrences(probe.Stderr(), "msg=\"link up\"") > linksBefore; })) {
      ADD_FAILURE() << "no link up; stderr: " << probe.Stderr();
      return nullptr;
    }
    if (const auto signature = connection->AuthSignatureReceived(); !signature.empty()) {
      secrets_.AddBytes("node authentication signature", signature);
    }
    if (const auto& signature = connection->ServerSignatureSent(); !signature.empty()) {
      secrets_.AddBytes("panel server signature", signature);
    }
    return connection;
  }

  // A "probe_agents" push and the probe's answer to it.
  std::optional<json::object> Push(PanelConnection& connection, std::int64_t syncVersion, const json::object& list) {
    if (!connection.PushState(syncVersion, "probe_agents", syncVersion, json::serialize(list))) return std::nullopt;
    return connection.ReceiveResponse();
  }

  void AddChainSecrets(const OperatorChainBuilder& chain) {
    for (const auto& dto : chain.Dtos()) {
      if (const auto signature = dravin::Base64::DecodeUrl(dto.Signature.value_or("")); signature) {
        secrets_.AddBytes("operator statement signature", *signature);
      }
    }
  }

  // The probe went on through everything above: a stop signal ends it
  // cleanly, and nothing of the secrets shows in what it logged.
  void StopAndCheck(ChildProcess& probe) { ASSERT_NO_FATAL_FAILURE(ExpectStopsCleanly(probe, &secrets_)); }

  SmallTmpfs disk_;
  IdentityDirBuilder identity_{disk_ / "id"};
  const TestPasskey owner_{"cred-owner"};
  const dravin::NodeIdentity serverKey_ = dravin::NodeIdentity::Create();
  // The operator set that enrollment pinned: the genesis, no server keys.
  OperatorChainBuilder pinned_;
  LoopbackPanel panel_;
  LogSecrets secrets_;
};

TEST_F(FullDiskTest, AnAgentListThatDoesNotFitIsFollowedButLeavesTheCachedListAsItWas) {
  MeasurementAgentOptions agentOptions;
  agentOptions.Link.ProbeSpki = ToBytes(identity_.TlsKey().Spki());
  MeasurementAgent first(agentOptions);
  MeasurementAgent second(agentOptions);

  const auto probe = StartProbe();
  const auto connection = Connect(*probe);
  ASSERT_NE(connection, nullptr);

  // With room on the disk the list is cached: the old file of the runs below.
  const json::object listOne{{"version", 1}, {"agents", json::array{AgentEntry("agt-first", first)}}};
  const auto answerOne = Push(*connection, 1, listOne);
  ASSERT_TRUE(answerOne.has_value()) << probe->Stderr();
  ASSERT_NE(first.NextPeer(kProbeStartLimit), nullptr) << probe->Stderr();
  ASSERT_TRUE(fs::exists(AgentsFile())) << probe->Stderr();
  const std::string cached = Read(AgentsFile());
  EXPECT_EQ(json::parse(cached).at("version"), 1) << cached;

  ASSERT_TRUE(disk_.Fill()) << disk_.Problem();
  const json::object listTwo{{"version", 2}, {"agents", json::array{AgentEntry("agt-second", second)}}};
  const auto answerTwo = Push(*connection, 2, listTwo);
  ASSERT_TRUE(answerTwo.has_value()) << probe->Stderr();
  // The list is in force, only not on the disk: the answer says it was
  // applied, and the probe does follow it to the new agent.
  ASSERT_TRUE(answerTwo->contains("result")) << json::serialize(*answerTwo);
  EXPECT_EQ(answerTwo->at("result").at("applied_version"), 2) << json::serialize(*answerTwo);
  EXPECT_EQ(answerTwo->at("result").at("rejected"), json::array()) << json::serialize(*answerTwo);
  EXPECT_NE(second.NextPeer(kProbeStartLimit), nullptr) << probe->Stderr();

  ASSERT_TRUE(probe->WaitForStderr("msg=\"could not save agents.json\"")) << probe->Stderr();
  const std::string warning = LineWith(probe->Stderr(), "msg=\"could not save agents.json\"");
  EXPECT_NE(warning.find("level=warn"), std::string::npos) << warning;
  EXPECT_NE(warning.find("agents.json.tmp: " + std::string(kNoSpace)), std::string::npos) << warning;
  EXPECT_EQ(Read(AgentsFile()), cached);
  EXPECT_EQ(Temporaries(disk_.Path()), std::vector<std::string>());

  // Room again: the next list is stored, with no second warning.
  disk_.Free();
  const json::object listThree{{"version", 3}, {"agents", json::array{AgentEntry("agt-second", second)}}};
  const auto answerThree = Push(*connection, 3, listThree);
  ASSERT_TRUE(answerThree.has_value()) << probe->Stderr();
  EXPECT_EQ(answerThree->at("result").at("applied_version"), 3) << json::serialize(*answerThree);
  ASSERT_TRUE(probe->WaitForStderr("msg=\"agent list updated\" version=3")) << probe->Stderr();
  const json::value stored = json::parse(Read(AgentsFile()));
  EXPECT_EQ(stored.at("version"), 3) << stored;
  ASSERT_EQ(stored.at("agents").as_array().size(), 1u) << stored;
  EXPECT_EQ(stored.at("agents").as_array().at(0).at("agent_id").as_string(), "agt-second") << stored;
  EXPECT_EQ(Temporaries(disk_.Path()), std::vector<std::string>());
  EXPECT_EQ(Occurrences(probe->Stderr(), "could not save agents.json"), 1u) << probe->Stderr();

  StopAndCheck(*probe);
}

TEST_F(FullDiskTest, ANewerOperatorSetThatDoesNotFitIsUsedAndSavedByTheNextOfferOnceThereIsRoom) {
  // The panel's next set names a server key: a node that holds it demands
  // the panel's proof, one that does not answers in the plain mode.
  OperatorChainBuilder newer = pinned_;
  newer.Add({.Keys = {&owner_}, .Servers = {ToBytes(serverKey_.Spki())}, .Signer = &owner_});
  AddChainSecrets(newer);
  const std::string pinnedFile = Read(TrustFile());
  const std::string newerFile = IdentityDirBuilder::MakeTrustFile(newer, {owner_.CredentialId()}).ToJson();
  // Version 0 and no agents: the agent directory leaves its cache alone, so
  // the trust file is the only one the push writes.
  const json::object list{{"version", 0}, {"agents", json::array()}, {"trust_chain", ChainJson(newer)}};

  {
    const auto probe = StartProbe();
    const auto connection = Connect(*probe);
    ASSERT_NE(connection, nullptr);
    EXPECT_FALSE(connection->HasCipher());

    ASSERT_TRUE(disk_.Fill()) << disk_.Problem();
    const auto answer = Push(*connection, 1, list);
    ASSERT_TRUE(answer.has_value()) << probe->Stderr();
    EXPECT_TRUE(answer->contains("result")) << json::serialize(*answer);

    ASSERT_TRUE(probe->WaitForStderr("msg=\"operator set updated\" version=2")) << probe->Stderr();
    const std::string warning = LineWith(probe->Stderr(), "msg=\"could not save trust.json\"");
    EXPECT_NE(warning.find("level=warn"), std::string::npos) << probe->Stderr();
    EXPECT_NE(warning.find("trust.json.tmp: " + std::string(kNoSpace)), std::string::npos) << warning;
    // The warning comes first: the set is not reported as saved.
    EXPECT_LT(probe->Stderr().find("could not save trust.json"), probe->Stderr().find("operator set updated"));
    EXPECT_EQ(Read(TrustFile()), pinnedFile);
    EXPECT_EQ(Temporaries(identity_.Directory()), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(AgentsFile()));

    // Unsaved, the newer set is in force all the same: the next connection
    // must prove the panel's identity with the new server key.
    connection->Abort();
    const auto proven = Connect(*probe, {.ServerKey = &serverKey_});
    ASSERT_NE(proven, nullptr);
    EXPECT_TRUE(proven->HasCipher()) << probe->Stderr();

    // Once there is room, the panel's next offer of the same set saves it:
    // a restart must not fall back to the older set.
    disk_.Free();
    const auto again = Push(*proven, 2, list);
    ASSERT_TRUE(again.has_value()) << probe->Stderr();
    EXPECT_TRUE(again->contains("result")) << json::serialize(*again);
    EXPECT_TRUE(WaitUntil([&] { return Read(TrustFile()) == newerFile; })) << probe->Stderr();
    EXPECT_EQ(Occurrences(probe->Stderr(), "msg=\"could not save trust.json\""), 1u) << probe->Stderr();
    EXPECT_EQ(Occurrences(probe->Stderr(), "msg=\"operator set updated\""), 1u) << probe->Stderr();
    EXPECT_EQ(Temporaries(identity_.Directory()), std::vector<std::string>());
    StopAndCheck(*probe);
  }

  // The restarted probe holds the saved set: its first connection must
  // prove the panel's identity with the new server key.
  dravin::testing::CapturingLog loadLog;
  EXPECT_EQ(dravin::TrustAnchor::Load(identity_.Directory(), loadLog)->CurrentVersion(), 2);
  const auto probe = StartProbe();
  const auto connection = Connect(*probe, {.ServerKey = &serverKey_});
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->HasCipher()) << probe->Stderr();
  EXPECT_EQ(Read(TrustFile()), newerFile);

  StopAndCheck(*probe);
}

}  // namespace
}  // namespace varnel::testing
