/*
 * Pins how ProbeStartup picks the config path from the argument list, which texts it accepts as
 * probe ids, and how it gets the state directory from the config path. Each test calls a static
 * method directly and shares no state with the others.
 */
#include "varnel/probe/probe_startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace varnel {
namespace {

TEST(ProbeStartupTest, TakesThePathAfterTheLastConfigOptionThatHasOne) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  const std::vector<Case> cases = {
      {{}, "/etc/varnel/probe.json"},
      {{"--config", "a.json"}, "a.json"},
      {{"--config", "a.json", "--config", "b.json"}, "b.json"},
      // A trailing option has no value and is ignored.
      {{"--config", "a.json", "--config"}, "a.json"},
      {{"--config"}, "/etc/varnel/probe.json"},
      // The value is an option again when it is "--config" itself.
      {{"--config", "--config", "c.json"}, "c.json"},
      // Exact and case-sensitive; everything else is ignored.
      {{"--Config", "a.json", "-c", "b.json", "--config=d.json"}, "/etc/varnel/probe.json"},
      {{"x", "--config", "e.json", "y"}, "e.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProbeStartup::ConfigPath(c.args), std::filesystem::path(c.path)) << ::testing::PrintToString(c.args);
  }
}

TEST(ProbeStartupTest, APrbPrefixMakesAProbeId) {
  // The prefix must be complete and in lower case, but nothing has to follow it.
  EXPECT_TRUE(ProbeStartup::IsProbeId("prb"));
  EXPECT_TRUE(ProbeStartup::IsProbeId("prb-0001"));
  EXPECT_FALSE(ProbeStartup::IsProbeId("pr"));
  EXPECT_FALSE(ProbeStartup::IsProbeId("PRB-0001"));
  EXPECT_FALSE(ProbeStartup::IsProbeId("agt-0001"));
  EXPECT_FALSE(ProbeStartup::IsProbeId(""));
}

TEST(ProbeStartupTest, TheStateDirectoryIsTheAbsoluteDirectoryOfTheConfig) {
  EXPECT_EQ(ProbeStartup::StateDirectory("/etc/varnel/probe.json"), std::filesystem::path("/etc/varnel"));
  // A bare file name has no directory part, so the result has to come from the working directory
  // instead of being an empty path.
  EXPECT_EQ(ProbeStartup::StateDirectory("probe.json"), std::filesystem::current_path());
}

}  // namespace
}  // namespace varnel
