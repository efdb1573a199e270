/*
 * Forks and runs a program with its output piped back, and lets a test wait on what it prints and
 * how it ends. The constructor prepares the arguments and environment, forks, and starts a reader
 * thread for each open pipe plus one that reaps the child. These threads record output, stream
 * ends and exit status under mutex_ and signal changed_, on which the waiting methods sleep. The
 * destructor kills the child first, so that the threads can finish and be joined.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace varnel::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program, ChildOptions options) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Unset goes first, so a name in both lists ends up set.
  for (const std::string& name : options.Unset) environment.erase(name);
  for (const auto& [name, value] : options.Set) environment[name] = value;

  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), options.Args.begin(), options.Args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argvText is complete: a later push_back could move the strings
  // and leave them dangling.
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string workingDirectory = options.WorkingDirectory.string();
  const std::string programPath = program.string();
  const long openMax = sysconf(_SC_OPEN_MAX);

  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Nothing else of the test goes with it: a listening socket of a
    // fixture held by the child would take connections meant for the
    // fixture's successor on the same port, and keep that port bound.
    if (close_range(3, ~0U, 0) != 0) {
      // Fallback where close_range is not available: closes them one by one up to the limit read
      // before the fork.
      for (long fd = 3; fd < openMax; ++fd) close(static_cast<int>(fd));
    }
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
    execve(programPath.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  // While the parent held a write end, its reader would never see end of file.
  close(out[1]);
  close(err[1]);
  outReader_ = std::thread([this, fd = out[0]] { Read(fd, &stdout_); });
  if (options.ClosedStderr) {
    close(err[0]);
    openStreams_ = 1;
  } else {
    errReader_ = std::thread([this, fd = err[0]] { Read(fd, &stderr_); });
  }
  reaper_ = std::thread([this] { Reap(); });
}

ChildProcess::~ChildProcess() {
  Signal(SIGKILL);
  reaper_.join();
  outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void ChildProcess::Read(int fd, std::string* into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    into->append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  --openStreams_;
  changed_.notify_all();
}

void ChildProcess::Reap() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  exited_ = true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  changed_.notify_all();
}

bool ChildProcess::WaitForStderr(const std::string& text, Timeout timeout) {
  std::unique_lock lock(mutex_);
  // Once the child is reaped and its streams have ended no more text can come, so the wait stops
  // early; the second search tells a match from that or a timeout.
  return changed_.wait_for(lock, timeout,
                           [&] { return stderr_.find(text) != std::string::npos || (exited_ && openStreams_ == 0); }) &&
         stderr_.find(text) != std::string::npos;
}

void ChildProcess::Signal(int signal) {
  std::lock_guard lock(mutex_);
  if (!exited_) kill(pid_, signal);
}

std::optional<int> ChildProcess::WaitForExit(Timeout timeout) {
  std::unique_lock lock(mutex_);
  // Exit can be noticed before the readers have drained the pipes; waiting for both makes Stdout()
  // and Stderr() complete on return.
  if (!changed_.wait_for(lock, timeout, [&] { return exited_ && openStreams_ == 0; })) return std::nullopt;
  return exitCode_;
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

}  // namespace varnel::testing
