#pragma once
// A built program of this project running as a child process, as a service
// manager would run it: its own arguments, environment and working
// directory, standard output and error collected as they come, signals sent
// by the test. Every wait is bounded; a child still running when the
// fixture goes away is killed. For a program that only runs to its end,
// RunProgram (support/program_runner.hpp) is enough.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnel::testing {

struct ChildOptions {
  std::vector<std::string> Args;
  // Set (or replaced) in the test's own environment.
  std::vector<std::pair<std::string, std::string>> Set;
  // Removed from it.
  std::vector<std::string> Unset;
  // Empty: the test's own.
  std::filesystem::path WorkingDirectory;
  // Standard error is a pipe whose reader has gone before the child runs,
  // as when a log collector went away: every write to it fails.
  bool ClosedStderr = false;
};

class ChildProcess {
 public:
  using Timeout = std::chrono::milliseconds;

  ChildProcess(const std::filesystem::path& program, ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard error holds `text`.
  bool WaitForStderr(const std::string& text, Timeout timeout = std::chrono::seconds(30));
  void Signal(int signal);
  // The exit code once the child has exited and both streams have ended;
  // -1 for a child ended by a signal; none when the time ran out first.
  std::optional<int> WaitForExit(Timeout timeout = std::chrono::seconds(60));

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  void Read(int fd, std::string* into);
  void Reap();

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  int openStreams_ = 2;
  bool exited_ = false;
  int exitCode_ = -1;
  std::thread outReader_;
  std::thread errReader_;
  std::thread reaper_;
};

}  // namespace varnel::testing
