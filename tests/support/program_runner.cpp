/*
 * Starts a child process, collects its two output streams and reports how it ended. RunProgram
 * builds the argument and environment arrays, spawns the child with its output on two pipes, reads
 * both until they end or the limit passes, then reaps it. The helpers above it own the pipe
 * descriptors and prepare the arrays.
 */
#include "support/program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace dravin::testing {
namespace fs = std::filesystem;

namespace {

// Owns both descriptors; -1 marks an end that is already closed. Close-on-exec keeps these numbers
// from leaking into a started program.
struct Pipe {
  int Read = -1;
  int Write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Read = fds[0];
    Write = fds[1];
  }
  ~Pipe() {
    if (Read >= 0) ::close(Read);
    if (Write >= 0) ::close(Write);
  }
};

std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // For "PATH=/bin" the name is "PATH". An inherited entry that `extra` also sets is dropped, so
    // the child doesn't see the name twice.
    const auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced) result.push_back(text);
  }
  for (const auto& [key, value] : extra) result.push_back(key + "=" + value);
  return result;
}

// The pointers lead into the strings themselves, so `texts` must outlive them and stay unchanged.
// The closing null marks the end of the array for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

fs::path BuiltProgram(const std::string& relative) {
  if (const char* dir = std::getenv("VARNEL_TEST_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return fs::path(dir) / relative;
  }
  // build/<preset>/tests/<test binary> -> build/<preset>/<relative>
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / relative;
}

ProgramRun RunProgram(const fs::path& program, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& environment,
                      std::chrono::milliseconds limit) {
  Pipe out;
  Pipe err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 don't inherit close-on-exec, so they survive into the program while
  // the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out.Write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.Write, 2);

  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = Environment(environment);
  auto argvPointers = Pointers(argv);
  auto envpPointers = Pointers(envp);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(), envpPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(spawned));
  ::close(out.Write);
  // Marked closed so that the destructor doesn't close the number again. The parent must give up
  // both write ends, or its reads would never see the end of the output.
  out.Write = -1;
  ::close(err.Write);
  err.Write = -1;

  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes are watched together, since a child blocked on a full stderr would never finish its
  // stdout.
  std::array<pollfd, 2> fds{pollfd{out.Read, POLLIN, 0}, pollfd{err.Read, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.Stdout, &run.Stderr};
  int open = 2;
  while (open > 0) {
    // Worked out anew each round, so steady output cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Only the child this call started, by its id.
      ::kill(pid, SIGKILL);
      run.Killed = true;
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream drops out while the other is read
        // on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // Reaps the child, killed or not, and tries again when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace dravin::testing
