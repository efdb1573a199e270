// varnel-probe run as a user runs it: a child process with a probe.json and
// an identity directory in a temporary directory, the loopback panel (or a
// closed port) as its panel, nothing but its exit code, standard output and
// standard error to go by.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "dravin/core/base64.hpp"
#include "dravin/core/console_node_log.hpp"
#include "dravin/hosting/owner_check.hpp"
#include "dravin/hosting/trust_anchor.hpp"
#include "dravin/identity/node_identity.hpp"
#include "support/child_process.hpp"
#include "support/fault_servers.hpp"
#include "support/identity_dir_builder.hpp"
#include "support/loopback_panel.hpp"
#include "support/loopback_udp.hpp"
#include "support/passkey_builder.hpp"
#include "support/probe_program.hpp"
#include "support/program_runner.hpp"
#include "support/temp_dir.hpp"
#include "varnel/probe/probe_startup.hpp"

namespace varnel::testing {
namespace {

using dravin::testing::IdentityDirBuilder;
using dravin::testing::LoopbackPanel;
using dravin::testing::PanelConnection;
using dravin::testing::OperatorChainBuilder;
using dravin::testing::TempDir;
using dravin::testing::TestPasskey;

// How long a probe may take from SIGTERM to exit. The failure messages spell the limit out as "7
// s", so change them together with it.
constexpr auto kStopLimit = std::chrono::seconds(7);

// Every file below `root`, relative to it.
std::set<std::string> FilesBelow(const std::filesystem::path& root) {
  // Directories are left out, so a directory that the probe created and left empty would not show.
  // Two sets are compared by name only: a file rewritten with other contents still counts as the
  // same.
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(std::filesystem::relative(entry.path(), root).string());
  }
  return files;
}

// The line after its time stamp.
std::string WithoutTimestamp(const std::string& line) {
  const auto blank = line.find(' ');
  // Only the first word goes: "ts=X level=error msg=..." becomes "level=error msg=...". A line
  // with no blank comes back whole, so the caller's comparison fails and prints it.
  return blank == std::string::npos ? line : line.substr(blank + 1);
}

std::string StartupFailedLine(const std::string& err) {
  // The error passes through the logger's own quoting, so a message holding paths or quotes is
  // escaped here just as in the line it is compared with.
  return "level=error msg=\"startup failed\" err=" + dravin::ConsoleNodeLog::Quote(err);
}

// GoogleTest builds a new fixture for each test, so temporary directory, identity and owner key
// are never shared between tests. Within one test they persist, which the table of start-up
// failures has to allow for.
class ProbeProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path Config() const { return dir / "probe.json"; }
  // Lies inside the temporary directory, so FilesBelow(dir.Path()) also sees whatever the probe
  // adds to or removes from its identity.
  std::filesystem::path IdentityDir() const { return dir / "id"; }

  void WriteConfig(const std::string& json) const { dir.Write("probe.json", json); }

  // probe.json for `server` and the test's identity directory.
  void WriteConfigFor(const std::string& server, bool requireOwner = true) const {
    // require_owner is written only to switch it off. With the default argument the key is absent,
    // so those tests also depend on the program requiring an owner by itself.
    boost::json::object dravin{{"server", server}, {"identity_dir", IdentityDir().string()}};
    if (!requireOwner) dravin["require_owner"] = false;
    WriteConfig(boost::json::serialize(boost::json::object{{"dravin", dravin}}));
  }

  // An identity whose owner passkey is a key of its one operator set.
  void WriteOwnedIdentity() {
    // The chain has one link, which the owner key both belongs to and signs. The credential id
    // given to WriteTrust is the "cred-owner" that the probe later reports in its hello.
    identity.WriteIdentity();
    OperatorChainBuilder chain;
    chain.Add({.Keys = {&owner}, .Signer = &owner});
    identity.WriteTrust(chain, {owner.CredentialId()});
  }

  ChildOptions Options(std::vector<std::string> args) const { return ProbeChildOptions(std::move(args)); }

  static std::filesystem::path Program() { return ProbeProgram(); }

  // Runs to the end; the start-up must fail with `err` as its only line.
  // Blank restart and owner settings count as unset.
  void ExpectStartupFailure(const std::string& err, std::vector<std::string> args = {}) const {
    // An empty list stands for the usual --config, so this helper cannot run the program with no
    // arguments at all. A caller that wants no file named has to pass some other option.
    if (args.empty()) args = {"--config", Config().string()};
    const dravin::testing::ProgramRun run =
        dravin::testing::RunProgram(Program(), args,
                                    {{"VARNEL_NETWORK_SCOPE", "host"},
                                     {"VARNEL_RESTART_AT", ""},
                                     {std::string(dravin::OwnerCheck::AllowNoOwnerVariable), ""}});
    // A run that had to be killed has no exit code worth comparing, hence the check comes first. A
    // failed ASSERT leaves only this helper: a caller looping over cases goes on with the next
    // one.
    ASSERT_FALSE(run.Killed) << run.Stderr;
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Stdout, "");
    // Must come before the last character is cut off: with empty output, size() - 1 would wrap
    // around.
    ASSERT_TRUE(run.Stderr.ends_with("\n")) << run.Stderr;
    const std::string line = run.Stderr.substr(0, run.Stderr.size() - 1);
    // The final newline is already gone, so one found here means a second line.
    ASSERT_EQ(line.find('\n'), std::string::npos) << "more than one line: " << run.Stderr;
    EXPECT_EQ(WithoutTimestamp(line), StartupFailedLine(err));
    // Checked separately, because WithoutTimestamp drops the first word whatever it is.
    EXPECT_TRUE(line.starts_with("ts=")) << line;
  }

  // Has to be declared before identity: members are initialised in this order, and identity's
  // initialiser calls IdentityDir(), which reads dir.
  TempDir dir;
  IdentityDirBuilder identity{IdentityDir()};
  const TestPasskey owner{"cred-owner"};
};

// Most cases have a single thing wrong; a few have two, to pin down which one is reported first.
// The bad restart time, for example, comes with no server, and the limit of 0 without a server
// must yield the complaint about the server.
TEST_F(ProbeProgramTest, EveryStartupFailureIsOneLineAndExitCodeOne) {
  const std::string config = Config().string();
  const std::string idDir = IdentityDir().string();
  const std::string server = "http://127.0.0.1:1";
  // Leaves require_owner out, so the owner check stays on. The "no owner" case depends on that:
  // its identity is in order and only the owner is lacking.
  const std::string withIdentity =
      R"({"dravin":{"server":")" + server + R"(","identity_dir":")" + idDir + R"("}})";

  struct Case {
    std::string name;
    // Runs in the loop below, after the directory has been emptied, and not while the table is
    // built. The err strings, by contrast, are put together with the table.
    std::function<void()> arrange;
    std::string err;
  };
  std::vector<Case> cases = {
      {"missing config", [] {}, "config file " + config + " does not exist"},
      {"an empty object", [&] { WriteConfig("{}"); }, "probe.json needs dravin.server (the panel address)"},
      {"a bad restart time reported before the missing server",
       [&] { WriteConfig(R"({"restart_at":"25:00"})"); },
       "restart_at must look like 04:00, 04:00Z or 04:00+08:00 (got '25:00')"},
      {"a server that is not an absolute address",
       [&] { WriteConfig(R"({"dravin":{"server":"panel.example"}})"); },
       "probe.json needs dravin.server (the panel address)"},
      {"an empty identity directory",
       [&] {
         // The directory exists but holds nothing, so the message is about a missing identity and
         // not about a missing directory.
         std::filesystem::create_directories(IdentityDir());
         WriteConfig(withIdentity);
       },
       "no node identity in " + idDir + ": run dravin-enroll first"},
      {"an agent's identity",
       [&] {
         // The id stays set in the builder after this case. Emptying the directory does not reset
         // it, so later cases that need another id must assign it themselves.
         identity.File().NodeId = "agt-0001";
         identity.WriteIdentity();
         WriteConfig(withIdentity);
       },
       "the identity in " + idDir + " is not a probe's: enroll with a probe join token"},
      {"a probe prefix in upper case",
       [&] {
         // Expects the same refusal as an agent's id, which pins the prefix check as
         // case-sensitive.
         identity.File().NodeId = "PRB-0001";
         identity.WriteIdentity();
         WriteConfig(withIdentity);
       },
       "the identity in " + idDir + " is not a probe's: enroll with a probe join token"},
      {"no owner",
       [&] {
         // Puts back the default id, since the builder still holds "PRB-0001" from the case
         // before. Without this the run would end at the "not a probe's" message and never reach
         // the owner check.
         identity.File().NodeId = IdentityDirBuilder::kDefaultNodeId;
         identity.WriteIdentity();
         WriteConfig(withIdentity);
       },
       std::string(dravin::OwnerCheck::kNoOwner)},
      {"a trust file that does not verify, with no owner required",
       [&] {
         identity.File().NodeId = IdentityDirBuilder::kDefaultNodeId;
         identity.WriteIdentity();
         // Waiving the owner does not waive verification: a trust file that is present must still
         // verify, even with require_owner set to false.
         identity.WriteRaw("trust.json", R"({"genesis":"00","chain":[],"controllers":[]})");
         WriteConfig(R"({"dravin":{"server":")" + server + R"(","identity_dir":")" + idDir +
                     R"(","require_owner":false}})");
       },
       (IdentityDir() / "trust.json").string() + std::string(dravin::TrustAnchor::kDoesNotVerify)},
      {"a number given as a string",
       [&] { WriteConfig(R"({"limits":{"max_test_mbps":"100"}})"); },
       config + " is not valid: expected a number, got string (at $.limits.max_test_mbps)"},
      {"a null file", [&] { WriteConfig("null"); }, config + " is empty"},
  };
  // The limits and the panel's port, checked after the address and before the identity.
  const auto withLimits = [&](const std::string& limits) {
    return [&, limits] { WriteConfig(R"({"dravin":{"server":")" + server + R"("},"limits":)" + limits + "}"); };
  };
  const auto withServer = [&](const std::string& address) {
    // The address is copied for the same reason as the limits above.
    return [&, address] { WriteConfig(R"({"dravin":{"server":")" + address + R"("}})"); };
  };
  const std::string badMbps(ProbeStartup::kBadMaxTestMbps);
  const std::string badPps(ProbeStartup::kBadMaxTotalPps);
  const std::string badPort(ProbeStartup::kBadServerPort);
  cases.insert(cases.end(), {
      {"a rate limit of 0", withLimits(R"({"max_test_mbps":0})"), badMbps},
      {"a negative rate limit", withLimits(R"({"max_test_mbps":-1.5})"), badMbps},
      // Infinity never gets as far: the reader refuses it.
      {"an infinite rate limit", withLimits(R"({"max_test_mbps":1e400})"),
       config + " is not valid: number out of range (at $.limits.max_test_mbps)"},
      {"a packet-rate limit of 0", withLimits(R"({"max_total_pps":0})"), badPps},
      {"a negative packet-rate limit", withLimits(R"({"max_total_pps":-20000})"), badPps},
      {"a port past 16 bits", withServer("https://panel.example:99999"), badPort},
      {"port 65536", withServer("https://panel.example:65536"), badPort},
      {"port 0", withServer("http://127.0.0.1:0"), badPort},
      {"a limit reported after the server", [&] { WriteConfig(R"({"limits":{"max_total_pps":0}})"); },
       "probe.json needs dravin.server (the panel address)"},
      {"the smallest limits pass on to the identity",
       [&] {
         // Three values sit just inside their ranges: port 65535, 0.1 Mbps and 1 packet per
         // second. Getting the identity message shows that all three were accepted.
         std::filesystem::create_directories(IdentityDir());
         WriteConfig(R"({"dravin":{"server":"http://127.0.0.1:65535","identity_dir":")" + idDir +
                     R"("},"limits":{"max_test_mbps":0.1,"max_total_pps":1}})");
       },
       "no node identity in " + idDir + ": run dravin-enroll first"},
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, such as a trust.json that would change the next
    // outcome. This resets the disk only, not the builder's node id.
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directories(dir.Path());
    c.arrange();
    ExpectStartupFailure(c.err);
  }
}

TEST_F(ProbeProgramTest, ReadsTheLastConfigOptionAndDefaultsToTheSystemPath) {
  // An empty object makes the error tell which file was read: this one lacks dravin.server, while
  // other.json would be reported as not existing.
  WriteConfig("{}");
  // A trailing "--config" is ignored: the one before it counts.
  ExpectStartupFailure("probe.json needs dravin.server (the panel address)",
                       {"--config", (dir / "other.json").string(), "--config", Config().string(), "--config"});
  // Nothing names a file: the system path, which this machine does not have.
  if (!std::filesystem::exists("/etc/varnel/probe.json")) {
    // "--verbose" is there because an empty argument list would be replaced by the helper's own
    // --config.
    ExpectStartupFailure("config file /etc/varnel/probe.json does not exist", {"--verbose"});
  }
}

TEST_F(ProbeProgramTest, WaitsForAClosedPanelAndStopsCleanlyOnSigterm) {
  // No trust file is written, so this identity has no owner, and the configuration has to waive
  // the requirement for the probe to start.
  identity.WriteIdentity();
  WriteConfigFor("http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()), /*requireOwner=*/false);
  // Taken before the probe starts, so that anything it writes shows up as a difference at the end.
  const std::set<std::string> before = FilesBelow(dir.Path());

  ChildProcess probe(Program(), Options({"--config", Config().string()}));
  // Waiting for this line puts the signal after a failed dial, so the stop is tried on a probe
  // that is between attempts.
  ASSERT_TRUE(probe.WaitForStderr("link down, retrying")) << probe.Stderr();
  EXPECT_NE(probe.Stderr().find("msg=\"no agents known yet, waiting for the panel to send the list\""),
            std::string::npos)
      << probe.Stderr();

  probe.Signal(SIGTERM);
  const std::optional<int> exitCode = probe.WaitForExit(kStopLimit);
  ASSERT_TRUE(exitCode.has_value()) << "not stopped within 7 s; stderr: " << probe.Stderr();
  // A SIGTERM left to its default action would kill the process; an exit code of 0 shows that the
  // probe caught it and returned by itself.
  EXPECT_EQ(*exitCode, 0) << probe.Stderr();
  EXPECT_EQ(probe.Stdout(), "");
  EXPECT_NE(probe.Stderr().find("msg=stopping result=SIGTERM"), std::string::npos) << probe.Stderr();
  EXPECT_EQ(probe.Stderr().find("level=error"), std::string::npos) << probe.Stderr();
  // With no list received there must be no agents.json either.
  EXPECT_EQ(FilesBelow(dir.Path()), before);
}

TEST_F(ProbeProgramTest, AppliesAndAnswersTheAgentListThePanelPushes) {
  WriteOwnedIdentity();
  LoopbackPanel panel;
  WriteConfigFor(panel.Address("/console"));
  std::set<std::string> expectedFiles = FilesBelow(dir.Path());
  expectedFiles.insert("agents.json");

  // A relative configuration path: the state directory is where it lies.
  ChildOptions options = Options({"--config", "probe.json"});
  // "probe.json" resolves against this directory, and agents.json is then expected beside it.
  options.WorkingDirectory = dir.Path();
  ChildProcess probe(Program(), options);

  // From here the test plays the panel's side in protocol order: challenge, the probe's auth,
  // verdict, hello and its answer, and only then the pushed state.
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr) << probe.Stderr();
  // The "/console" asked for in the panel's address does not appear in the request target.
  EXPECT_EQ(connection->Target(), "/api/agent/v1/rpc");
  ASSERT_TRUE(connection->SendChallenge());
  ASSERT_TRUE(connection->ReceiveAuth().has_value());
  const std::vector<std::uint8_t> nodeSpki(identity.NodeKey().Spki().begin(), identity.NodeKey().Spki().end());
  // Verified with the key from the identity directory, which proves that the probe signed with the
  // identity it was given.
  EXPECT_TRUE(connection->AuthSignatureValid(nodeSpki));
  ASSERT_TRUE(connection->AcceptAuth());

  // The hello tells the owner, the version and the scope from the environment.
  const auto hello = connection->ReceiveMethod("dravin.hello");
  ASSERT_TRUE(hello.has_value()) << probe.Stderr();
  const boost::json::object& params = hello->at("params").as_object();
  EXPECT_EQ(params.at("node_version").as_string(), "0.3.2");
  EXPECT_EQ(params.at("capabilities"), boost::json::array({"varnel.v1"}));
  const boost::json::object& meta = params.at("meta").as_object();
  EXPECT_EQ(meta.at("owners"), boost::json::array({"cred-owner"}));
  EXPECT_EQ(meta.at("ipv6").at("network_scope").as_string(), "host");
  ASSERT_TRUE(connection->Respond(hello->at("id").as_int64(), "{}"));
  ASSERT_TRUE(probe.WaitForStderr("msg=\"link up\"")) << probe.Stderr();

  const std::string list =
      R"({"version":3,"agents":[{"agent_id":"agt-1","name":"lab","host":"127.0.0.1","ipv6_host":"::1",)"
      R"("tcp_port":7443,"udp_ports":[],"public_key":"AAAA"}]})";
  // Three different numbers, so that none can pass for another: 41 is the request id that the
  // answer repeats, 12 the state version it reports as applied, and 3 the list's own version,
  // found in the log and the cache.
  ASSERT_TRUE(connection->PushState(41, "probe_agents", 12, list));
  const auto answer = connection->ReceiveResponse();
  ASSERT_TRUE(answer.has_value()) << probe.Stderr();
  EXPECT_EQ(answer->at("id").as_int64(), 41);
  EXPECT_EQ(answer->at("result").at("applied_version").as_int64(), 12);
  EXPECT_EQ(answer->at("result").at("rejected"), boost::json::array());

  // The cache is read right after this line appears, so the test relies on the probe having stored
  // the file before it logs the update.
  ASSERT_TRUE(probe.WaitForStderr("msg=\"agent list updated\" version=3 agents=2")) << probe.Stderr();
  const boost::json::value cache = boost::json::parse(TempDir::Read(dir / "agents.json"));
  EXPECT_EQ(cache.at("version").as_int64(), 3);
  ASSERT_EQ(cache.at("agents").as_array().size(), 2u);
  EXPECT_EQ(cache.at("agents").at(0).at("ip_version").as_string(), "ipv4");
  EXPECT_EQ(cache.at("agents").at(1).at("host").as_string(), "::1");

  probe.Signal(SIGTERM);
  const std::optional<int> exitCode = probe.WaitForExit(kStopLimit);
  ASSERT_TRUE(exitCode.has_value()) << "not stopped within 7 s; stderr: " << probe.Stderr();
  EXPECT_EQ(*exitCode, 0) << probe.Stderr();
  EXPECT_EQ(probe.Stdout(), "");
  EXPECT_EQ(probe.Stderr().find("level=error"), std::string::npos) << probe.Stderr();
  // The cache and nothing else: no temporary file left behind.
  EXPECT_EQ(FilesBelow(dir.Path()), expectedFiles);
}

TEST_F(ProbeProgramTest, ARelayedChallengeAnsweredInPlainTextNeitherStoresAgentsNorRevokesTheNode) {
  // The operator set pins a server key; someone on the path relays the
  // panel's genuine challenge, signed by it, but holds none of the keys the
  // node then agrees, so everything it writes is plain.
  const dravin::NodeIdentity serverKey = dravin::NodeIdentity::Create();
  identity.WriteIdentity();
  OperatorChainBuilder chain;
  // Built by hand instead of through WriteOwnedIdentity, because the operator set here must also
  // list the server's key.
  chain.Add({.Keys = {&owner}, .Servers = {ToBytes(serverKey.Spki())}, .Signer = &owner});
  identity.WriteTrust(chain, {owner.CredentialId()});
  LoopbackPanel panel;
  WriteConfigFor(panel.Address("/console"));
  const std::set<std::string> before = FilesBelow(dir.Path());
  ChildProcess probe(Program(), Options({"--config", Config().string()}));
  dravin::testing::ChallengeScript genuine;
  // The script keeps only a pointer, so serverKey has to outlive every challenge sent in the loop.
  genuine.ServerKey = &serverKey;

  const std::string list =
      R"({"version":3,"agents":[{"agent_id":"agt-1","name":"lab","host":"127.0.0.1","tcp_port":7443,)"
      R"("udp_ports":[],"public_key":"AAAA"}]})";
  // A plain verdict, then a plain agent list; then a plain revocation as
  // the verdict, then a plain refusal of a disabled node.
  const std::vector<std::function<bool(PanelConnection&)>> relays = {
      [&](PanelConnection& c) { return c.AcceptAuth() && c.PushState(41, "probe_agents", 12, list); },
      [](PanelConnection& c) { return c.Notify("dravin.revoked", R"({"reason":"forged"})"); },
      [](PanelConnection& c) { return c.RefuseAuth("dravin_node_disabled"); },
  };
  // Each round needs a fresh connection, so the Accept of the next round also shows that the
  // previous forgery did not stop the probe from dialling.
  for (std::size_t i = 0; i < relays.size(); ++i) {
    auto connection = panel.Accept();
    ASSERT_NE(connection, nullptr) << probe.Stderr();
    connection->AnswerOnlyInPlainText();
    // The signature matches the pinned key, so the probe goes on to send its auth. Otherwise it
    // could drop the link at the challenge, and the plain messages would never be put to the test.
    ASSERT_TRUE(connection->SendChallenge(genuine));
    ASSERT_TRUE(connection->ReceiveAuth().has_value()) << probe.Stderr();
    ASSERT_TRUE(relays[i](*connection));
    const auto downs = [&] {
      const std::string log = probe.Stderr();
      const std::string down = "msg=\"link down, retrying\"";
      std::size_t count = 0;
      for (std::size_t at = log.find(down); at != std::string::npos; at = log.find(down, at + down.size())) ++count;
      return count;
    };
    // Waits for exactly one more drop per round: 1 after the first relay, 3 after the last. The
    // connection object is still alive during the wait, so its destruction cannot be what took the
    // link down.
    ASSERT_TRUE(WaitUntil([&] { return downs() == i + 1; }, std::chrono::seconds(10))) << probe.Stderr();
  }
  // Not revoked: it comes again.
  ASSERT_NE(panel.Accept(), nullptr) << probe.Stderr();

  probe.Signal(SIGTERM);
  const std::optional<int> exitCode = probe.WaitForExit(kStopLimit);
  ASSERT_TRUE(exitCode.has_value()) << "not stopped within 7 s; stderr: " << probe.Stderr();
  EXPECT_EQ(*exitCode, 0) << probe.Stderr();
  const std::string log = probe.Stderr();
  // Absence proves something only while the wording matches the program's. The first two texts are
  // also awaited by the agent list test, so a change of wording there has to be repeated here.
  for (const char* never : {"msg=\"link up\"", "msg=\"agent list updated\"", "msg=\"link stopped\"",
                            "msg=\"revoked by the server\""}) {
    EXPECT_EQ(log.find(never), std::string::npos) << never << " in " << log;
  }
  EXPECT_EQ(FilesBelow(dir.Path()), before) << "no agent list stored";
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

TEST_F(ProbeProgramTest, AStandardErrorWithoutReaderDoesNotKillTheProbe) {
  identity.WriteIdentity();
  LoopbackPanel panel;
  WriteConfigFor(panel.Address("/console"), /*requireOwner=*/false);
  ChildOptions options = Options({"--config", Config().string()});
  // Writing to a pipe that has no reader raises SIGPIPE, which by default ends the process. The
  // probe has to survive that for its start-up lines and again for those it logs while stopping.
  options.ClosedStderr = true;
  ChildProcess probe(Program(), options);

  // Its first log line went nowhere before the link dialled the panel.
  ASSERT_NE(panel.Accept(), nullptr);
  probe.Signal(SIGTERM);
  const std::optional<int> exitCode = probe.WaitForExit(kStopLimit);
  // No log is attached to the failure, since this child's standard error cannot be read.
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 0);
}

// A name server that never answers, in a namespace of the probe's own
// (tests/tools/silent_dns_namespace_main.cpp), with three agents given by
// name in the cached list and the panel given as localhost, which the
// hosts file answers. The resolver's own retries are set so long that a
// blocked lookup would outlast the test.
TEST_F(ProbeProgramTest, ASilentNameServerHoldsNeitherThePanelLinkNorTheStop) {
  using Clock = std::chrono::steady_clock;
  // The helper's exit code for a system that does not let it create namespaces. The test is then
  // skipped; any other non-zero code fails it.
  constexpr int kNamespacesRefused = 77;
  const std::filesystem::path helper = dravin::testing::BuiltProgram("tests/silent-dns-namespace");
  // With 30 s a try and 5 tries, a single lookup can block for 150 s, well beyond the 40 s allowed
  // below for the first agent failure. A failure seen in that time therefore comes from the
  // probe's own limit and not from the resolver.
  dir.Write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  const std::string resolvConf = (dir.Path() / "resolv.conf").string();
  // A trial run without a program to start, only to find out whether the namespace can be set up
  // here.
  const dravin::testing::ProgramRun check = dravin::testing::RunProgram(helper, {resolvConf});
  if (check.ExitCode == kNamespacesRefused) GTEST_SKIP() << check.Stderr;
  ASSERT_EQ(check.ExitCode, 0) << check.Stderr;

  identity.WriteIdentity();
  // Nobody listens inside the namespace: each attempt of the link is
  // refused as soon as its lookup is done.
  WriteConfigFor("http://localhost:" + std::to_string(testing::ClosedLoopbackPort()), /*requireOwner=*/false);
  const dravin::NodeIdentity agentKey = dravin::NodeIdentity::Create();
  boost::json::array agents;
  // Names under .invalid are reserved and never registered, so nothing but the silent name server
  // could be asked for them.
  for (const char* id : {"agt-a", "agt-b", "agt-c"}) {
    agents.push_back(boost::json::object{{"ip_version", "ipv4"},
                                         {"agent_id", id},
                                         {"host", std::string(id) + ".invalid"},
                                         {"tcp_port", 4433},
                                         {"public_key", dravin::Base64::Encode(agentKey.Spki())}});
  }
  // Written where the probe keeps its cached list, so it has agents to look up from the start,
  // without a panel ever having sent any.
  dir.Write("agents.json", boost::json::serialize(boost::json::object{{"version", 1}, {"agents", agents}}));

  const Clock::time_point started = Clock::now();
  // The child is the helper; its own argument comes first, followed by the probe's path and the
  // probe's arguments.
  ChildProcess probe(helper, Options({resolvConf, Program().string(), "--config", Config().string()}));
  // Polls until the text has occurred at least count times. The log is checked before the clock,
  // so even an expired limit gets one look.
  const auto logged = [&](std::string_view text, std::size_t count, Clock::duration limit) {
    const Clock::time_point until = Clock::now() + limit;
    while (Occurrences(probe.Stderr(), text) < count) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  // The link's retry too: its lookups waited for none of the agents',
  // which end only at their 10 s limit.
  ASSERT_TRUE(logged("link down, retrying", 2, kProbeStartLimit)) << probe.Stderr();
  const auto linkDown = Clock::now() - started;
  // By now the link has failed twice while no agent lookup has ended, which shows that the link's
  // lookups do not queue behind the agents'.
  EXPECT_EQ(probe.Stderr().find("agent connection failed"), std::string::npos) << probe.Stderr();

  ASSERT_TRUE(logged("agent connection failed", 1, std::chrono::seconds(40))) << probe.Stderr();
  const auto firstFailure = Clock::now() - started;
  // Past the first back-off: the retries' lookups are pending, and the
  // first ones are still blocked in the resolver.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // Read before the signal is sent, so the measured span covers the whole stop.
  const Clock::time_point signalled = Clock::now();
  probe.Signal(SIGTERM);
  const std::optional<int> exitCode = probe.WaitForExit(kProbeStopLimit);
  const auto stopped = Clock::now() - signalled;
  const auto ms = [](Clock::duration span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  };
  // The times are printed for information only; the limits are enforced by the waits above.
  std::printf("silent name server: second link down after %lld ms, first agent failure after %lld ms, "
              "SIGTERM to exit %lld ms\n",
              static_cast<long long>(ms(linkDown)), static_cast<long long>(ms(firstFailure)),
              static_cast<long long>(ms(stopped)));
  ASSERT_TRUE(exitCode.has_value()) << "not stopped within 7 s; stderr: " << probe.Stderr();
  EXPECT_EQ(*exitCode, 0) << probe.Stderr();
  const std::string log = probe.Stderr();
  const std::size_t stopping = log.find("msg=stopping");
  // Needed for the next check: a search starting at npos finds nothing, so without this the check
  // would pass on a log that has no stopping line.
  ASSERT_NE(stopping, std::string::npos) << log;
  // Searches only what follows the stopping line. Agent failures before it are expected, but
  // lookups abandoned by the stop must not be reported as failures.
  EXPECT_EQ(log.find("agent connection failed", stopping), std::string::npos) << log;
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
}

}  // namespace
}  // namespace varnel::testing
