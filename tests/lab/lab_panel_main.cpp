// lab-panel: the panel of the loopback lab. One process serves both faces
// of the panel a probe meets: the enrollment endpoints (the operator-set
// chain and the join request) and the WebSocket link (challenge with a
// server key of that chain, the sealed session, the agent list).
//
//   lab-panel --dir <run dir> [--agents <n>] [--lifetime <seconds>]
//
// It writes <dir>/panel.env (what scripts/lab needs to enroll and configure
// the probe), then <dir>/probe-tls.b64 once the probe has enrolled (the
// probe's TLS key, which the agents authenticate it by), waits for the
// agents' <dir>/agent-<i>.json, and pushes them to the probe as its agent
// list. It then holds the link until SIGTERM or SIGINT, or until its
// lifetime (170 s unless given) has passed.

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "dravin/core/base64.hpp"
#include "dravin/identity/node_identity.hpp"
#include "lab/lab_process.hpp"
#include "support/loopback_enroll_panel.hpp"
#include "support/loopback_panel.hpp"
#include "support/passkey_builder.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using dravin::testing::LoopbackEnrollPanel;
using dravin::testing::LoopbackPanel;
using dravin::testing::OperatorChainBuilder;
using dravin::testing::TestPasskey;
using varnel::lab::PrintLine;

constexpr const char* kJoinToken = "join-lab-0001";
constexpr const char* kNodeId = "prb-lab-0001";
constexpr const char* kOwners = "cred-lab-owner,cred-lab-operator";
// Each wait is for another program of the lab; all of them together stay
// well inside the lab's two minutes.
constexpr auto kWaitForPeers = 60s;
constexpr auto kDefaultLifetime = 170s;

std::string Text(const json::object& object, std::string_view member) {
  const json::value* value = object.if_contains(member);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The join request, once the probe's enrollment sent it.
std::optional<json::object> WaitForJoin(const LoopbackEnrollPanel& panel) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitForPeers;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& request : panel.Requests()) {
      if (request.Target != LoopbackEnrollPanel::kJoinPath) continue;
      try {
        json::value body = json::parse(request.Body);
        if (body.is_object()) return body.as_object();
      } catch (const std::exception&) {
      }
      return std::nullopt;
    }
    if (!varnel::lab::SleepUnlessStopped(50ms)) return std::nullopt;
  }
  return std::nullopt;
}

int Run(const fs::path& dir, int agentCount, std::chrono::seconds lifetime) {
  const auto end = std::chrono::steady_clock::now() + lifetime;
  // The operators' trust as a real panel holds it: a genesis of the
  // operator alone, then a set that adds the node's owner and names this
  // panel's server key, so the probe checks the panel and seals its link.
  const TestPasskey operatorKey("cred-lab-operator");
  const TestPasskey ownerKey("cred-lab-owner");
  const dravin::NodeIdentity serverKey = dravin::NodeIdentity::Create();
  OperatorChainBuilder chain;
  chain.Add({.Keys = {&operatorKey}, .Signer = &operatorKey});
  chain.Add({.Keys = {&operatorKey, &ownerKey},
             .Servers = {std::vector<std::uint8_t>(serverKey.Spki().begin(), serverKey.Spki().end())},
             .Signer = &operatorKey});

  LoopbackEnrollPanel enroll;
  enroll.Answer(LoopbackEnrollPanel::kTrustPath, {.Body = chain.TrustAnswerJson()});
  enroll.Answer(LoopbackEnrollPanel::kJoinPath,
                {.Body = std::string(R"({"node_id":")") + kNodeId + R"(","status":"active"})"});
  LoopbackPanel panel;

  varnel::lab::WriteFileAtomically(dir / "panel.env", "ENROLL_URL='" + enroll.Url() + "'\nPANEL_URL='" +
                                                          panel.Address("/console") + "'\nJOIN_TOKEN='" + kJoinToken +
                                                          "'\nGENESIS='" + chain.GenesisHash() + "'\nOWNERS='" +
                                                          kOwners + "'\n");
  PrintLine("panel    enrollment at " + enroll.Url() + ", link at " + panel.Address("/console"));

  const std::optional<json::object> join = WaitForJoin(enroll);
  if (!join) {
    PrintLine("panel    no join request arrived");
    return 1;
  }
  const auto nodeSpki = dravin::Base64::Decode(Text(*join, "pubkey"));
  const std::string tlsKey = Text(*join, "tls_pubkey");
  if (!nodeSpki || tlsKey.empty()) {
    PrintLine("panel    the join request lacks the node's keys");
    return 1;
  }
  varnel::lab::WriteFileAtomically(dir / "probe-tls.b64", tlsKey);
  PrintLine("panel    node " + std::string(kNodeId) + " joined");

  json::array agents;
  for (int i = 1; i <= agentCount; ++i) {
    const fs::path file = dir / ("agent-" + std::to_string(i) + ".json");
    const auto text = varnel::lab::WaitForFile(file, kWaitForPeers);
    if (!text) {
      PrintLine("panel    agent " + std::to_string(i) + " did not come up");
      return 1;
    }
    agents.push_back(json::parse(*text));
  }

  const auto connection = panel.Accept(kWaitForPeers);
  if (!connection || !connection->Handshake(*nodeSpki, {.ServerKey = &serverKey})) {
    PrintLine("panel    the probe did not complete its handshake");
    return 1;
  }
  PrintLine(std::string("panel    probe authenticated; link ") + (connection->HasCipher() ? "sealed" : "plain"));

  const std::size_t listed = agents.size();
  const json::object list{{"version", 1}, {"agents", std::move(agents)}};
  if (!connection->PushState(1, "probe_agents", 1, json::serialize(list)) || !connection->ReceiveResponse(5s)) {
    PrintLine("panel    the probe did not take the agent list");
    return 1;
  }
  PrintLine("panel    agent list pushed, version 1, " + std::to_string(listed) + " agents");

  // Holds the link: reads what the probe sends (heartbeats) until told to
  // stop, so that nothing piles up unread.
  while (std::chrono::steady_clock::now() < end && !varnel::lab::StopRequested()) {
    // A link that went away answers at once: the short wait keeps that
    // from spinning.
    if (!connection->ReceiveMessage(200ms) && varnel::lab::StopRequested(50ms)) break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  varnel::lab::BlockStopSignals();
  const std::string dir = varnel::lab::Argument(argc, argv, "--dir");
  const int agents = std::atoi(varnel::lab::Argument(argc, argv, "--agents", "2").c_str());
  const int lifetime = std::atoi(
      varnel::lab::Argument(argc, argv, "--lifetime", std::to_string(std::chrono::seconds(kDefaultLifetime).count()))
          .c_str());
  if (dir.empty() || agents < 1 || lifetime < 1) {
    PrintLine("usage: lab-panel --dir <run dir> [--agents <n>] [--lifetime <seconds>]");
    return 2;
  }
  try {
    return Run(dir, agents, std::chrono::seconds(lifetime));
  } catch (const std::exception& e) {
    PrintLine(std::string("panel    failed: ") + e.what());
    return 1;
  }
}
