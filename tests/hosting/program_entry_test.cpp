#include "dravin/hosting/program_entry.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "dravin/core/console_node_log.hpp"
#include "dravin/core/time_provider.hpp"

namespace dravin {
namespace {

// Points standard error at a pipe whose reader has gone, as when the log
// collector that read it restarted, and logs twice.
void LogToAPipeWithoutReader(bool prepared) {
  if (prepared) ProgramEntry::Prepare();
  int ends[2];
  if (::pipe(ends) != 0) std::_Exit(2);
  ::close(ends[0]);
  if (::dup2(ends[1], STDERR_FILENO) < 0) std::_Exit(3);
  ConsoleNodeLog log(TimeProvider::System());
  log.Log(NodeLogLevel::Info, "first");
  log.Log(NodeLogLevel::Info, "second");
  std::_Exit(0);
}

TEST(ProgramEntryDeathTest, AClosedStandardErrorNoLongerKillsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fault itself, so that the fixture is known to show it.
  EXPECT_EXIT(LogToAPipeWithoutReader(false), ::testing::KilledBySignal(SIGPIPE), "");
  EXPECT_EXIT(LogToAPipeWithoutReader(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dravin
