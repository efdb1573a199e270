// Both programs as an operator meets them, one after the other: dravin-enroll
// turns a fresh directory into a node's identity against the loopback
// enrollment panel, then varnel-probe starts from that directory against the
// loopback WebSocket panel. Nothing of the identity is made by the test; what
// the probe shows the panel must come from what enrollment wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "dravin/core/base64.hpp"
#include "dravin/core/json/json_reader.hpp"
#include "dravin/hosting/trust_anchor.hpp"
#include "dravin/identity/node_identity.hpp"
#include "support/capturing_log.hpp"
#include "support/child_process.hpp"
#include "support/loopback_enroll_panel.hpp"
#include "support/log_secrets.hpp"
#include "support/loopback_panel.hpp"
#include "support/passkey_builder.hpp"
#include "support/probe_program.hpp"
#include "support/program_runner.hpp"
#include "support/temp_dir.hpp"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
using dravin::testing::LoopbackEnrollPanel;
using dravin::testing::LoopbackPanel;
using dravin::testing::OperatorChainBuilder;
using dravin::testing::TempDir;
using dravin::testing::TestPasskey;
using ::testing::ElementsAre;

constexpr const char* kToken = "join-e2e-51c0";
constexpr const char* kNodeId = "prb-e2e-0042";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Text(const boost::json::object& object, std::string_view member) {
  const auto* value = object.if_contains(member);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

TEST(EnrollThenRunTest, TheProbeRunsOnTheIdentityThatEnrollmentWrote) {
  // The operators' trust root as a real panel holds it: a genesis set of
  // the operator alone, then a set that adds the node's owner and names the
  // panel's server key, so that the probe must check the panel and seal its
  // link with what enrollment pinned.
  const TestPasskey operatorKey("cred-operator");
  const TestPasskey ownerKey("cred-owner");
  const dravin::NodeIdentity serverKey = dravin::NodeIdentity::Create();
  OperatorChainBuilder chain;
  chain.Add({.Keys = {&operatorKey}, .Signer = &operatorKey});
  chain.Add({.Keys = {&operatorKey, &ownerKey}, .Servers = {ToBytes(serverKey.Spki())}, .Signer = &operatorKey});

  TempDir dir;
  const fs::path identity = dir / "probe-id";

  // --- enroll ----------------------------------------------------------------
  LoopbackEnrollPanel enrollPanel;
  enrollPanel.Answer(LoopbackEnrollPanel::kTrustPath, {.Body = chain.TrustAnswerJson()});
  enrollPanel.Answer(LoopbackEnrollPanel::kJoinPath,
                     {.Body = std::string(R"({"node_id":")") + kNodeId + R"(","status":"active"})"});
  const dravin::testing::ProgramRun enrolled = dravin::testing::RunProgram(
      dravin::testing::BuiltProgram("apps/dravin-enroll"),
      {"--server", enrollPanel.Url(), "--join", kToken, "--name", "lab-probe", "--identity-dir", identity.string(),
       "--genesis", chain.GenesisHash(), "--controllers", "cred-owner, cred-operator"});
  ASSERT_EQ(enrolled.ExitCode, 0) << enrolled.Stderr;
  EXPECT_EQ(enrolled.Stdout, std::string("enrolled as ") + kNodeId + " (active); identity written to " +
                                 identity.string() + "; operator trust pinned\n");

  const auto requests = enrollPanel.Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[1].Target, LoopbackEnrollPanel::kJoinPath);
  const boost::json::value join = dravin::json::Parse(requests[1].Body);
  const std::optional<std::vector<std::uint8_t>> registeredKey =
      dravin::Base64::Decode(Text(join.as_object(), "pubkey"));
  ASSERT_TRUE(registeredKey.has_value() && !registeredKey->empty()) << requests[1].Body;

  // The owners the pinned trust gives, read as the probe reads them.
  dravin::testing::CapturingLog trustLog;
  const std::vector<std::string> pinnedOwners = dravin::TrustAnchor::Load(identity, trustLog)->OwnerKeys();
  ASSERT_THAT(pinnedOwners, ElementsAre("cred-owner", "cred-operator"));

  // --- start ---------------------------------------------------------------
  LoopbackPanel panel;
  dir.Write("probe.json",
            boost::json::serialize(boost::json::object{
                {"dravin", {{"server", panel.Address("/console")}, {"identity_dir", identity.string()}}}}));
  // The owner check runs for real whatever the caller's environment says.
  ChildProcess probe(ProbeProgram(), ProbeChildOptions({"--config", (dir / "probe.json").string()}));

  auto connection = panel.Accept(kProbeStartLimit);
  ASSERT_NE(connection, nullptr) << probe.Stderr();
  ASSERT_TRUE(connection->SendChallenge({.ServerKey = &serverKey}));
  const std::optional<boost::json::object> auth = connection->ReceiveAuth();
  ASSERT_TRUE(auth.has_value()) << probe.Stderr();
  const boost::json::object& authParams = auth->at("params").as_object();
  EXPECT_EQ(Text(authParams, "node_id"), kNodeId);
  // The panel's proof checked out against the pinned set: the node answers
  // with its own ephemeral key, in the sealed mode.
  EXPECT_FALSE(Text(authParams, "node_eph").empty()) << boost::json::serialize(*auth);
  EXPECT_TRUE(connection->AuthSignatureValid(*registeredKey)) << boost::json::serialize(*auth);
  ASSERT_TRUE(connection->AcceptAuth());

  const auto hello = connection->ReceiveMethod("dravin.hello");
  ASSERT_TRUE(hello.has_value()) << probe.Stderr();
  EXPECT_GT(connection->SealedFramesReceived(), 0u);
  EXPECT_EQ(connection->PlainFramesAfterCipher(), 0u);
  const boost::json::value& owners = hello->at("params").at("meta").at("owners");
  ASSERT_TRUE(owners.is_array()) << boost::json::serialize(*hello);
  std::vector<std::string> helloOwners;
  for (const auto& owner : owners.as_array()) helloOwners.emplace_back(owner.as_string());
  EXPECT_EQ(helloOwners, pinnedOwners);
  ASSERT_TRUE(connection->Respond(hello->at("id").as_int64(), R"({"server_time_ms":0,"clock_offset_ms":0})"));
  ASSERT_TRUE(probe.WaitForStderr("msg=\"link up\"")) << probe.Stderr();

  ASSERT_NO_FATAL_FAILURE(ExpectStopsCleanly(probe));
  EXPECT_NE(probe.Stderr().find("msg=stopping result=SIGTERM"), std::string::npos) << probe.Stderr();
  EXPECT_EQ(probe.Stderr().find("level=warn"), std::string::npos) << probe.Stderr();

  // Neither program shows a secret of the run: the join token, the key
  // enrollment made, the signatures of the authentication.
  dravin::testing::LogSecrets secrets;
  secrets.AddText("join token", kToken);
  const std::string nodeKey = ReadFile(identity / "node.key");
  const dravin::NodeIdentity loadedKey = dravin::NodeIdentity::FromPkcs8(
      std::span(reinterpret_cast<const std::uint8_t*>(nodeKey.data()), nodeKey.size()));
  secrets.AddPrivateKey("node key", loadedKey.Key());
  secrets.AddBytes("node authentication signature", connection->AuthSignatureReceived());
  secrets.AddBytes("panel server signature", connection->ServerSignatureSent());
  EXPECT_EQ(secrets.FindIn(enrolled.Stdout + enrolled.Stderr + probe.Stderr()), std::nullopt);
}

}  // namespace
}  // namespace varnel::testing
