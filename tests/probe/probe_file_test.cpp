/*
 * Pins down how probe.json and the agents cache are read and written: defaults, null handling,
 * type checks, the wording of errors and the order of members in the output. Reading tests write a
 * text to a temporary file, or parse it directly, and compare the resulting struct as a whole.
 * Refusals are checked through the exception's text, which begins with the file's path, so
 * changing a message in the reader means changing the expected text here.
 */
#include "varnel/probe/probe_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/hosting/config_store.hpp"
#include "support/temp_dir.hpp"
#include "varnel/probe/agents_cache.hpp"
#include "varnel/probe/probe_config_context.hpp"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using dravin::testing::TempDir;

class ProbeFileTest : public ::testing::Test {
 protected:
  // Returns the path of the file, which the error tests need for their expected text. Each call
  // writes the same name, so a loop over cases reads its own text every time.
  fs::path WriteProbeJson(const std::string& text) { return dir.Write("probe.json", text); }

  TempDir dir;
};

TEST_F(ProbeFileTest, AnEmptyObjectHoldsEveryDefault) {
  const ProbeFile file = ProbeConfigContext::ReadProbeFile(WriteProbeJson("{}"));
  // The default server is an empty text, not an absent one. An explicit null reads as nullopt, as
  // the "null texts" case below shows.
  EXPECT_EQ(file.Dravin.Server, "");
  EXPECT_EQ(file.Dravin.IdentityDir, "/etc/varnel/probe-id");
  EXPECT_TRUE(file.Dravin.RequireOwner);
  EXPECT_EQ(file.RestartAt, std::nullopt);
  EXPECT_EQ(file.Limits.MaxTestMbps, 100.0);
  EXPECT_EQ(file.Limits.MaxTotalPps, 20000);
  // Catches a member that has a default but no line of its own above.
  EXPECT_EQ(file, ProbeFile{});
}

// Compares whole structs, so a case fails as well when a member it does not mention loses its
// default.
TEST_F(ProbeFileTest, ReadsWhatTheFileSaysAndDefaultsTheRest) {
  struct Case {
    const char* name;
    std::string json;
    ProbeFile expected;
  };
  ProbeFile full;
  full.Dravin = {"https://panel.example:8443", "/srv/id", false};
  full.RestartAt = "03:30+02:00";
  full.Limits = {250.5, 5000};

  ProbeFile serverOnly;
  serverOnly.Dravin.Server = "https://panel.example";

  ProbeFile nullTexts;
  nullTexts.Dravin.Server = std::nullopt;

  // The JSON number 40 has no fraction, yet a floating-point member takes it. The reverse, 20000.0
  // for an integer member, is refused in the next test.
  ProbeFile integralMbps;
  integralMbps.Limits.MaxTestMbps = 40.0;

  // In the case on unknown members, "many" would be a type error if MAX_TOTAL_PPS matched
  // max_total_pps, and "x" would change the server if Dravin matched dravin. Reading the defaults
  // thus proves that names are compared with their case.
  const std::vector<Case> cases = {
      {"every member",
       R"({"dravin":{"server":"https://panel.example:8443","identity_dir":"/srv/id","require_owner":false},)"
       R"("restart_at":"03:30+02:00","limits":{"max_test_mbps":250.5,"max_total_pps":5000}})",
       full},
      {"one member of a section", R"({"dravin":{"server":"https://panel.example"}})", serverOnly},
      {"null sections are their defaults", R"({"dravin":null,"restart_at":null,"limits":null})", ProbeFile{}},
      {"null texts", R"({"dravin":{"server":null},"restart_at":null})", nullTexts},
      {"an integer for a float member", R"({"limits":{"max_test_mbps":40}})", integralMbps},
      {"unknown members, and names in another case, are skipped",
       R"({"Dravin":{"server":"x"},"extra":{"deep":[1,{"a":null}]},"limits":{"MAX_TOTAL_PPS":"many"}})",
       ProbeFile{}},
      {"a later duplicate wins", R"({"dravin":{"server":"a","server":"https://panel.example"}})", serverOnly},
      {"a byte-order mark is skipped", "\xEF\xBB\xBF{\"dravin\":{\"server\":\"https://panel.example\"}}",
       serverOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProbeConfigContext::ReadProbeFile(WriteProbeJson(c.json)), c.expected);
  }
}

TEST_F(ProbeFileTest, RefusesMalformedFilesWithTheirTexts) {
  struct Case {
    const char* name;
    std::string json;
    // The check puts the path in front, since the temporary directory differs from run to run.
    std::string text;  // after the path
  };
  // 20000.0 is refused for its written form although its value is whole. 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer can hold. Null is allowed for a whole section, but
  // not for a number, a boolean or the identity directory inside one.
  const std::vector<Case> cases = {
      {"a number written as a string", R"({"limits":{"max_test_mbps":"100"}})",
       " is not valid: expected a number, got string (at $.limits.max_test_mbps)"},
      {"an integer member with a fraction", R"({"limits":{"max_total_pps":20000.0}})",
       " is not valid: expected an integer, got a number with a fraction or exponent, or beyond 64 bits "
       "(at $.limits.max_total_pps)"},
      {"an integer member out of range", R"({"limits":{"max_total_pps":9223372036854775808}})",
       " is not valid: integer out of range (at $.limits.max_total_pps)"},
      {"a null number", R"({"limits":{"max_total_pps":null}})",
       " is not valid: expected an integer, got null (at $.limits.max_total_pps)"},
      {"a null boolean", R"({"dravin":{"require_owner":null}})",
       " is not valid: expected true or false, got null (at $.dravin.require_owner)"},
      {"a section that is not an object", R"({"limits":[]})",
       " is not valid: expected an object, got array (at $.limits)"},
      {"a null identity directory", R"({"dravin":{"identity_dir":null}})",
       " is not valid: identity_dir must name the node identity directory, got null (at $.dravin.identity_dir)"},
      {"the null document", "null", " is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = WriteProbeJson(c.json);
    try {
      ProbeConfigContext::ReadProbeFile(path);
      // Reached when nothing was thrown. It records the failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << "read a malformed probe.json";
    } catch (const dravin::InvalidDataException& e) {
      EXPECT_EQ(e.what(), path.string() + c.text);
    }
  }
}

TEST_F(ProbeFileTest, RefusesWhatIsNotStrictJson) {
  // The parser's own words follow the prefix; only the prefix is ours.
  for (const std::string json : {R"({"limits":{},})", "{/* note */}", "", "  "}) {
    // The inputs are a trailing comma, a comment, no text and blanks. No text at all counts as
    // invalid JSON, while the document "null" is valid JSON and gets the " is empty" message
    // above.
    SCOPED_TRACE(json);
    const fs::path path = WriteProbeJson(json);
    try {
      ProbeConfigContext::ReadProbeFile(path);
      ADD_FAILURE() << "read a malformed probe.json";
    } catch (const dravin::InvalidDataException& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(path.string() + " is not valid: ")) << e.what();
    }
  }
  try {
    ProbeConfigContext::ReadProbeFile(dir / "missing.json");
    ADD_FAILURE() << "read a missing probe.json";
  } catch (const dravin::InvalidDataException& e) {
    // The same exception type as for malformed text, but here the path stands inside the sentence
    // and not at its start.
    EXPECT_EQ(e.what(), "config file " + (dir / "missing.json").string() + " does not exist");
  }
}

TEST(ProbeFileWriteTest, WritesCompactlyInTableOrderWithNulls) {
  // The double 100.0 is written as 100 and the unset restart time as null. The member order is
  // part of the expectation.
  EXPECT_EQ(ProbeConfigContext::Write(ProbeFile{}),
            R"({"dravin":{"server":"","identity_dir":"/etc/varnel/probe-id","require_owner":true},)"
            R"("restart_at":null,"limits":{"max_test_mbps":100,"max_total_pps":20000}})");
}

TEST(AgentsCacheTest, IsOneCompactLineThatReadsBackEqual) {
  TempDir dir;
  AgentsCache cache;
  cache.Version = 7;
  cache.Agents = {{"ipv6", "agt-1", "2001:db8::7", 7443, "MFkw"}};
  const std::string text = ProbeConfigContext::Write(cache);
  EXPECT_EQ(text,
            R"({"version":7,"agents":[{"ip_version":"ipv6","agent_id":"agt-1","host":"2001:db8::7",)"
            R"("tcp_port":7443,"public_key":"MFkw"}]})");
  // Reads the text back through the file-based store and not just the parser, so the comparison
  // covers the route through a file as well.
  EXPECT_EQ(dravin::ConfigStore::ReadJson<AgentsCache>(dir.Write("agents.json", text)), cache);
}

TEST(AgentsCacheTest, NullsReadAsEmpty) {
  const auto cache = dravin::json::Read<AgentsCache>(
      R"({"agents":[{"agent_id":null,"host":null,"public_key":null,"ip_version":null}]})");
  EXPECT_EQ(cache.Version, 0);
  ASSERT_EQ(cache.Agents.size(), 1u);
  // A null ip_version reads as an empty text, not as the "ipv4" that a new KnownAgent starts with.
  // The port, which is missing from the input, is 0.
  EXPECT_EQ(cache.Agents[0], (KnownAgent{"", "", "", 0, ""}));
  EXPECT_TRUE(dravin::json::Read<AgentsCache>(R"({"version":3,"agents":null})").Agents.empty());
}

TEST(KnownAgentTest, PathKeyTellsTheIpVersionsApart) {
  const KnownAgent v6{"ipv6", "agt-9", "2001:db8::9", 7443, "k"};
  // Differs from v6 in the IP version alone, so nothing else can account for the two keys being
  // different.
  KnownAgent v4 = v6;
  v4.IpVersion = "ipv4";
  EXPECT_EQ(v6.PathKey(), "agt-9~ipv6");
  EXPECT_EQ(v4.PathKey(), "agt-9~ipv4");
  EXPECT_EQ(KnownAgent{}.IpVersion, "ipv4");
}

}  // namespace
}  // namespace varnel
