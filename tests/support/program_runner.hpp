#pragma once
// Runs a built program of this project as a user would: a child process with
// its own arguments and environment, its standard output and error captured
// whole. A safety limit kills a child that hangs, so that a broken test
// fails instead of blocking; no test measures it.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace dravin::testing {

struct ProgramRun {
  // The exit code; -1 when the child died by a signal (or was killed).
  int ExitCode = -1;
  std::string Stdout;
  std::string Stderr;
  bool Killed = false;
};

// A program under the build tree: VARNEL_TEST_BINARY_DIR (set by CTest)
// joined with `relative`, else the same path taken from the directory above
// the running test binary's.
std::filesystem::path BuiltProgram(const std::string& relative);

// Runs `program` with `args` (the program's name is added in front) and the
// test's environment plus `environment` (replacing variables of the same
// name). Standard input is empty.
ProgramRun RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& environment = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace dravin::testing
