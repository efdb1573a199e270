/*
 * Feeds agent lists to an AgentDirectory over a temporary directory and checks what it keeps,
 * writes and announces. The constructor loads agents.json, so a test puts that file in place
 * before it calls Make. Update then takes a parsed list, and the tests compare the exact file
 * text, Snapshot and Version, the log lines and the number of Changed events. These are checked
 * together because an accepted list must reach them all, while a refused one must leave them
 * untouched. The helpers build the JSON as plain text, so member order and spacing are part of
 * what is compared.
 */
#include "varnel/probe/agent_directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dravin/hosting/trust_file.hpp"
#include "support/capturing_log.hpp"
#include "support/identity_dir_builder.hpp"
#include "support/passkey_builder.hpp"
#include "support/temp_dir.hpp"
#include "varnel/protocol/varnel_json_context.hpp"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using dravin::testing::CapturingLog;
using dravin::testing::TempDir;

// Lists go through the JSON reader and are not built in code, so that null and absent members
// reach Update just as the reader leaves them.
ProbeAgentList List(const std::string& json) { return VarnelJsonContext::Read<ProbeAgentList>(json); }

// One endpoint with an IPv4 host only.
std::string Endpoint(const std::string& id, const std::string& host, int port = 7443,
                     const std::string& key = "PK") {
  // The name and the UDP ports are part of the panel's form but have no place in the cached form
  // below. The arguments are pasted in unescaped, so they must not contain quotes or backslashes.
  return R"({"agent_id":")" + id + R"(","name":"n","host":")" + host + R"(","tcp_port":)" + std::to_string(port) +
         R"(,"udp_ports":[9],"public_key":")" + key + R"("})";
}

// The agents.json form of one entry.
std::string Cached(const std::string& ip, const std::string& id, const std::string& host, int port = 7443,
                   const std::string& key = "PK") {
  // Member order has to match what the directory writes, because the tests compare whole files as
  // text. The defaults agree with those of Endpoint, so an endpoint and its cached entry can be
  // written with the same arguments.
  return R"({"ip_version":")" + ip + R"(","agent_id":")" + id + R"(","host":")" + host + R"(","tcp_port":)" +
         std::to_string(port) + R"(,"public_key":")" + key + R"("})";
}

// Joins the entries with commas and no spaces. Without entries it gives an empty array, as in
// {"version":6,"agents":[]}, which is also what the directory writes for an accepted empty list.
std::string CacheFile(long version, const std::vector<std::string>& entries) {
  std::string text = R"({"version":)" + std::to_string(version) + R"(,"agents":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
  return text + "]}";
}

class AgentDirectoryTest : public ::testing::Test {
 protected:
  // The counter is subscribed after construction, so loading the cache does not count as a change.
  // The handler refers to the fixture, which outlives the directories made in the tests. Without a
  // trust anchor the directory deals with the list alone.
  std::unique_ptr<AgentDirectory> Make(std::shared_ptr<dravin::TrustAnchor> trust = nullptr) {
    auto directory = std::make_unique<AgentDirectory>(dravin::ConfigStore(dir.Path()), dir.Path(), log, trust);
    directory->Changed.Subscribe([this] { ++changes; });
    return directory;
  }
  fs::path CachePath() const { return dir / "agents.json"; }
  // A missing file gives nullopt, which a test can tell from a file that exists but is empty.
  std::optional<std::string> CacheText() const {
    if (!fs::exists(CachePath())) return std::nullopt;
    return TempDir::Read(CachePath());
  }

  TempDir dir;
  CapturingLog log;
  // Counts Changed events across all directories made in one test; a table test that checks it
  // sets it back for each case.
  int changes = 0;
};

TEST_F(AgentDirectoryTest, UpdatesByTheDocumentsVersion) {
  const std::string a = Endpoint("agt-a", "10.0.0.1");
  const std::string b = Endpoint("agt-b", "10.0.0.2");
  const std::string cachedA = Cached("ipv4", "agt-a", "10.0.0.1");
  const std::string cachedB = Cached("ipv4", "agt-b", "10.0.0.2");
  // Each case starts from version 5 with two agents, in the order a, b.
  const std::string startFile = CacheFile(5, {cachedA, cachedB});

  struct Case {
    const char* name;
    std::string list;
    // The agents.json after the update; none: accepted nothing.
    std::optional<std::string> written;
  };
  // An older version is ignored whatever it holds. At the same version the list is taken if the
  // cached entries differ in order or in a member, by exact text; a changed name or UDP port makes
  // no difference because neither is cached. A newer version is taken even with identical agents
  // or none, and null or absent agents count as none.
  const std::vector<Case> cases = {
      {"an older version, even with other agents", R"({"version":4,"agents":[)" + a + "]}", std::nullopt},
      {"the same version and the same agents", R"({"version":5,"agents":[)" + a + "," + b + "]}", std::nullopt},
      {"the same agents with another name and other UDP ports",
       R"({"version":5,"agents":[)" + Endpoint("agt-a", "10.0.0.1") + "," +
           R"({"agent_id":"agt-b","name":"other","host":"10.0.0.2","tcp_port":7443,"udp_ports":[],"public_key":"PK"}]})",
       std::nullopt},
      {"the same version in another order", R"({"version":5,"agents":[)" + b + "," + a + "]}",
       CacheFile(5, {cachedB, cachedA})},
      {"the same version with a changed port", R"({"version":5,"agents":[)" + Endpoint("agt-a", "10.0.0.1", 7444) +
           "," + b + "]}",
       CacheFile(5, {Cached("ipv4", "agt-a", "10.0.0.1", 7444), cachedB})},
      {"the same version with a changed key", R"({"version":5,"agents":[)" + Endpoint("agt-a", "10.0.0.1", 7443, "PK2") +
           "," + b + "]}",
       CacheFile(5, {Cached("ipv4", "agt-a", "10.0.0.1", 7443, "PK2"), cachedB})},
      {"the same version with a host differing in case",
       R"({"version":5,"agents":[)" + Endpoint("agt-a", "HOST.example") + "," + b + "]}",
       CacheFile(5, {Cached("ipv4", "agt-a", "HOST.example"), cachedB})},
      {"a newer version with the same agents", R"({"version":6,"agents":[)" + a + "," + b + "]}",
       CacheFile(6, {cachedA, cachedB})},
      {"a newer version without agents", R"({"version":6,"agents":[]})", CacheFile(6, {})},
      {"a newer version whose agents are null", R"({"version":6,"agents":null})", CacheFile(6, {})},
      {"a newer version without an agents member", R"({"version":9})", CacheFile(9, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case wrote, so that a refused update cannot pass or fail because
    // of an older file.
    fs::remove_all(dir.Path());
    dir.Write("agents.json", startFile);
    log.Clear();
    changes = 0;
    const auto directory = Make();
    // Makes sure the start file was really loaded. From version 0, the refused cases would be
    // accepted and the test would mislead.
    ASSERT_EQ(directory->Version(), 5);

    directory->Update(List(c.list));

    if (c.written) {
      EXPECT_EQ(CacheText(), *c.written);
      // The expected agents and version are read back from the expected file text, so a case
      // states its outcome once and the file and the memory are held to the same values.
      const auto cache = dravin::json::Read<AgentsCache>(*c.written);
      EXPECT_EQ(directory->Snapshot(), cache.Agents);
      EXPECT_EQ(directory->Version(), cache.Version);
      // Exactly one line also means that neither loading nor saving had anything to warn about.
      ASSERT_EQ(log.Entries().size(), 1u);
      EXPECT_EQ(log.Entries()[0].Level, dravin::NodeLogLevel::Info);
      EXPECT_EQ(log.Entries()[0].Message, "agent list updated");
      EXPECT_EQ(log.Entries()[0].Field("version"), std::to_string(cache.Version));
      EXPECT_EQ(log.Entries()[0].Field("agents"), std::to_string(cache.Agents.size()));
      EXPECT_EQ(changes, 1);
    } else {
      // A refused list leaves the file unchanged byte for byte and passes without a log line or an
      // event.
      EXPECT_EQ(CacheText(), startFile);
      EXPECT_EQ(directory->Version(), 5);
      EXPECT_EQ(directory->Snapshot(), dravin::json::Read<AgentsCache>(startFile).Agents);
      EXPECT_THAT(log.Entries(), IsEmpty());
      EXPECT_EQ(changes, 0);
    }
  }
}

TEST_F(AgentDirectoryTest, ExpandsEachEndpointIntoItsIpVersions) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::vector<std::string> cached;
  };
  // One endpoint gives up to two entries, IPv4 before IPv6 even when the JSON names the IPv6 host
  // first. A host of nothing but white space counts as absent, including tabs, no-break and
  // ideographic spaces. A host with other text is kept with its surrounding blanks. A missing
  // agent id or key does not drop the entry; it becomes empty text.
  const std::vector<Case> cases = {
      {"both hosts: ipv4 first",
       R"({"ipv6_host":"2001:db8::1","agent_id":"agt-a","host":"192.0.2.1","tcp_port":7443,"public_key":"PK"})",
       {Cached("ipv4", "agt-a", "192.0.2.1"), Cached("ipv6", "agt-a", "2001:db8::1")}},
      {"only an ipv6 host", R"({"ipv6_host":"v6.example","agent_id":"agt-a","tcp_port":7443,"public_key":"PK"})",
       {Cached("ipv6", "agt-a", "v6.example")}},
      {"a blank host and a blank ipv6 host",
       R"({"ipv6_host":"\t ","agent_id":"agt-a","host":"  ","tcp_port":7443,"public_key":"PK"})",
       {}},
      {"a host of no-break and ideographic spaces",
       R"({"agent_id":"agt-a","host":"\u00a0\u3000","tcp_port":7443,"public_key":"PK"})",
       {}},
      {"null hosts", R"({"ipv6_host":null,"agent_id":"agt-a","host":null,"tcp_port":7443,"public_key":"PK"})", {}},
      {"a blank host with an ipv6 host",
       R"({"ipv6_host":"2001:db8::2","agent_id":"agt-a","host":" ","tcp_port":7443,"public_key":"PK"})",
       {Cached("ipv6", "agt-a", "2001:db8::2")}},
      {"hosts are kept as they stand", R"({"agent_id":"agt-a","host":" h ","tcp_port":7443,"public_key":"PK"})",
       {Cached("ipv4", "agt-a", " h ")}},
      {"an endpoint without agent id or key",
       R"({"host":"h","tcp_port":1})",
       {R"({"ip_version":"ipv4","agent_id":"","host":"h","tcp_port":1,"public_key":""})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no cache the directory starts at version 0, the state that version 1 below has to beat.
    fs::remove_all(dir.Path());
    const auto directory = Make();
    // Version 1, so that even an empty expansion is a new list.
    directory->Update(List(R"({"version":1,"agents":[)" + c.endpoint + "]}"));
    EXPECT_EQ(CacheText(), CacheFile(1, c.cached));
  }
}

TEST_F(AgentDirectoryTest, WithoutACacheTheFirstListOfVersionZeroNeedsAgents) {
  // A missing agents.json is the normal first start: the list is empty, the version 0 and nothing
  // is logged.
  const auto directory = Make();
  EXPECT_THAT(directory->Snapshot(), IsEmpty());
  EXPECT_EQ(directory->Version(), 0);
  EXPECT_THAT(log.Entries(), IsEmpty());

  // Version 0 is not newer than the starting version, and an empty list equals the empty one in
  // memory, so there is nothing to accept and no file appears.
  directory->Update(List(R"({"version":0,"agents":[]})"));
  EXPECT_EQ(CacheText(), std::nullopt);
  EXPECT_EQ(changes, 0);

  // Still version 0, but now the agents differ, and at an equal version that is enough.
  directory->Update(List(R"({"version":0,"agents":[)" + Endpoint("agt-a", "h") + "]}"));
  EXPECT_EQ(CacheText(), CacheFile(0, {Cached("ipv4", "agt-a", "h")}));
  EXPECT_EQ(changes, 1);
}

TEST_F(AgentDirectoryTest, LoadsTheCache) {
  struct Case {
    const char* name;
    std::string file;
    std::int64_t version;
    std::vector<KnownAgent> agents;
  };
  // The first row sets every member to a value of its own, so a mix-up between members would show.
  // The others show what the loader tolerates: absent members take their defaults, null agents
  // mean none, and unknown members are skipped.
  const std::vector<Case> cases = {
      {"a list", CacheFile(7, {Cached("ipv6", "agt-a", "::1", 1, "K")}), 7, {{"ipv6", "agt-a", "::1", 1, "K"}}},
      {"an empty object", "{}", 0, {}},
      {"null agents", R"({"version":3,"agents":null})", 3, {}},
      {"unknown members", R"({"version":2,"more":{"x":[1]}})", 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    dir.Write("agents.json", c.file);
    const auto directory = Make();
    EXPECT_EQ(directory->Version(), c.version);
    EXPECT_EQ(directory->Snapshot(), c.agents);
    // None of these files is worth a warning, not even the one with members the loader does not
    // know.
    EXPECT_THAT(log.Entries(), IsEmpty());
  }
}

TEST_F(AgentDirectoryTest, AnUnreadableCacheIsWarnedAboutAndLeftForThePanel) {
  const std::string path = CachePath().string();
  struct Case {
    const char* name;
    std::string file;
    std::string err;
  };
  // Texts that end in a colon and a space are compared as prefixes, because what follows is the
  // JSON parser's own wording. The others must match in full, down to the path inside the document
  // where reading failed.
  const std::vector<Case> cases = {
      {"malformed JSON", "{\"version\":", path + " is not valid: "},
      {"an empty file", "", path + " is not valid: "},
      {"the null document", "null", path + " is empty"},
      {"a version written as a string", R"({"version":"7"})",
       path + " is not valid: expected an integer, got string (at $.version)"},
      {"an agent that is not an object", R"({"version":1,"agents":[7]})",
       path + " is not valid: expected an object, got number (at $.agents[0])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    dir.Write("agents.json", c.file);
    const auto directory = Make();
    // Nothing is salvaged from a bad file: the last row has a readable version 1, yet the
    // directory starts at 0 and so accepts whatever version the panel sends with agents.
    EXPECT_THAT(directory->Snapshot(), IsEmpty());
    EXPECT_EQ(directory->Version(), 0);
    const auto warnings = log.WithMessage("agents.json is unreadable, waiting for the panel");
    // An assertion and not an expectation, because the first warning is indexed below.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(warnings[0].Level, dravin::NodeLogLevel::Warn);
    const std::string err = warnings[0].Field("err").value_or("");
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    if (!c.err.ends_with(": ")) {
      EXPECT_EQ(err, c.err);
    }
  }

  // A directory where the file should be cannot be read either.
  fs::remove(CachePath());
  // Opening a path and reading from it can fail at different points, and a directory in the file's
  // place must still end in the same single warning and an empty list.
  fs::create_directories(CachePath());
  log.Clear();
  const auto directory = Make();
  EXPECT_THAT(directory->Snapshot(), IsEmpty());
  EXPECT_EQ(log.Count("agents.json is unreadable, waiting for the panel"), 1u);
}

TEST_F(AgentDirectoryTest, ACacheThatMayNotBeReadIsUnreadable) {
  dir.Write("agents.json", CacheFile(4, {Cached("ipv4", "agt-a", "h")}));
  // The file loses all its permissions, while the directory stays open to others. The child can
  // therefore reach the path, and the failure it sees is that of opening the file itself.
  fs::permissions(CachePath(), fs::perms::none);
  // Root reads any file, so the check runs in a child without privileges.
  fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The child process exits with 0 when the cache was refused as expected, 1 when it was not, and
  // 2 when it could not give up root. The group is dropped before the user, since without root the
  // group could no longer be changed. _Exit leaves at once, without exit handlers or static
  // destructors that belong to the parent's run.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        const auto directory = Make();
        const bool warned = log.Count("agents.json is unreadable, waiting for the panel") == 1 &&
                            log.Entries()[0].Field("err").value_or("").starts_with("open " + CachePath().string());
        std::_Exit(directory->Snapshot().empty() && directory->Version() == 0 && warned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AgentDirectoryTest, AFailedSaveKeepsTheNewList) {
  // The old file has another version and no agents, so afterwards it is easy to tell which of the
  // two lists is on disk and which is in memory.
  dir.Write("agents.json", CacheFile(1, {}));
  const auto directory = Make();
  // A directory in the temporary file's place makes every write fail.
  fs::create_directories(dir / "agents.json.tmp" / "inside");

  directory->Update(List(R"({"version":2,"agents":[)" + Endpoint("agt-a", "h") + "]}"));

  // Memory and disk part ways here: the directory works with version 2, while the file keeps
  // version 1 until a later save succeeds.
  EXPECT_EQ(CacheText(), CacheFile(1, {}));
  EXPECT_THAT(directory->Snapshot(), ElementsAre(KnownAgent{"ipv4", "agt-a", "h", 7443, "PK"}));
  EXPECT_EQ(directory->Version(), 2);
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Level, dravin::NodeLogLevel::Warn);
  EXPECT_EQ(entries[0].Message, "could not save agents.json");
  // The failure is reported from removing the temporary file's path, which cannot be done because
  // the directory there is not empty.
  EXPECT_TRUE(entries[0].Field("err").value_or("").starts_with("remove " + (dir / "agents.json.tmp").string()))
      << entries[0].Field("err").value_or("");
  // The warning about the save comes first, and the list is announced all the same.
  EXPECT_EQ(entries[1].Message, "agent list updated");
  EXPECT_EQ(entries[1].Field("version"), "2");
  // Subscribers hear of the new list although it could not be saved.
  EXPECT_EQ(changes, 1);
}

TEST_F(AgentDirectoryTest, TheChainGoesToTheTrustAnchorWhateverBecomesOfTheList) {
  TempDir identityDir;
  dravin::testing::IdentityDirBuilder identity(identityDir.Path());
  const dravin::testing::TestPasskey alice("cred-alice");
  dravin::testing::OperatorChainBuilder chain;
  // The chain gets two links, both with the same key and signed by it. The second link is what the
  // anchor will have to learn from the panel.
  chain.Add({.Keys = {&alice}, .Signer = &alice});
  chain.Add({.Keys = {&alice}, .Signer = &alice});
  dravin::TrustFile trust = dravin::testing::IdentityDirBuilder::MakeTrustFile(chain, {"cred-alice"});
  // The trust file keeps the first link only, so the anchor loads at version 1 and the full chain
  // from the panel is news to it. This must happen before WriteTrust, and the file must be written
  // before the anchor is loaded.
  trust.Chain.resize(1);
  identity.WriteTrust(trust);
  const auto anchor = dravin::TrustAnchor::Load(identityDir.Path(), log);

  // Version 5 makes the first list below too old and the second one new enough.
  dir.Write("agents.json", CacheFile(5, {}));
  const auto directory = Make(anchor);

  // An older list: ignored, but its newer chain is taken.
  std::string chainJson = VarnelJsonContext::Write(chain.Dtos());
  directory->Update(List(R"({"version":4,"agents":[)" + Endpoint("agt-a", "h") + R"(],"trust_chain":)" +
                         chainJson + "}"));
  // The chain moves the anchor from version 1 to 2 even though the list that carried it is
  // refused.
  EXPECT_EQ(anchor->CurrentVersion(), 2);
  EXPECT_EQ(directory->Version(), 5);
  EXPECT_EQ(changes, 0);
  // The anchor writes to the same log, and its line is the only one: the directory does not
  // mention the older list.
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].Message, "operator set updated");

  // A chain that does not verify: the anchor warns, the list is taken.
  log.Clear();
  const dravin::testing::TestPasskey mallory("cred-mallory");
  dravin::testing::OperatorChainBuilder foreign;
  // This chain is consistent in itself, but it starts from a key other than the one the anchor has
  // pinned, so it cannot extend the known chain.
  foreign.Add({.Keys = {&mallory}, .Signer = &mallory});
  directory->Update(List(R"({"version":6,"agents":[)" + Endpoint("agt-a", "h") + R"(],"trust_chain":)" +
                         VarnelJsonContext::Write(foreign.Dtos()) + "}"));
  // The anchor keeps what it had, and the list beside the rejected chain is judged by its own
  // version, 6 against 5.
  EXPECT_EQ(anchor->CurrentVersion(), 2);
  EXPECT_EQ(directory->Version(), 6);
  EXPECT_EQ(changes, 1);
  const auto entries = log.Entries();
  // The order of the lines shows that the chain is handed to the anchor before the list is dealt
  // with.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Message, "the operator set from the panel does not verify against the pinned genesis; ignoring it");
  EXPECT_EQ(entries[1].Message, "agent list updated");
}

TEST(AgentDirectoryCompareTest, SameAgentComparesEveryConnectionMemberExactly) {
  const KnownAgent base{"ipv4", "agt-a", "h.example", 7443, "PK"};
  EXPECT_TRUE(AgentDirectory::SameAgent(base, base));
  // One copy for each of the five members, with exactly one member changed in each. If the
  // comparison left a member out, its copy would be taken for the same agent. The id, the host and
  // the key differ in case alone, which must be enough.
  std::vector<KnownAgent> changed(5, base);
  changed[0].IpVersion = "ipv6";
  changed[1].AgentId = "AGT-A";
  changed[2].Host = "H.example";
  changed[3].TcpPort = 7444;
  changed[4].PublicKey = "pk";
  for (const auto& other : changed) EXPECT_FALSE(AgentDirectory::SameAgent(base, other)) << other.PathKey();

  // The second entry has the same agent id under the other IP version. The two are separate
  // entries, as one endpoint with both hosts produces them.
  const KnownAgent second{"ipv6", "agt-a", "::1", 7443, "PK"};
  const std::vector<KnownAgent> list = {base, second};
  EXPECT_TRUE(AgentDirectory::SameList(list, std::vector<KnownAgent>{base, second}));
  // Lists are compared position by position, so the same entries in another order are a different
  // list. This is why a mere reordering at the same version is written out.
  EXPECT_FALSE(AgentDirectory::SameList(list, std::vector<KnownAgent>{second, base}));
  // A list that is just the beginning of the other is not the same; the lengths have to agree as
  // well.
  EXPECT_FALSE(AgentDirectory::SameList(list, std::vector<KnownAgent>{base}));
  // Two empty lists are the same, which is why an empty list of version 0 changes nothing at a
  // first start.
  EXPECT_TRUE(AgentDirectory::SameList({}, {}));
}

}  // namespace
}  // namespace varnel
