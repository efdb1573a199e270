#include "dravin/core/node_binary.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "dravin/core/binary_attestation.hpp"
#include "dravin/core/worker_pool.hpp"
#include "support/temp_dir.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;

// Set in the environment of a copy of this program that the replaced-file
// test starts: the copy waits for a byte on standard input, then writes
// the hash of its running program to standard output and ends, before any
// test runs.
constexpr const char* kChildVariable = "DRAVIN_NODE_BINARY_CHILD";

const bool kRanAsChild = [] {
  if (std::getenv(kChildVariable) == nullptr) return false;
  char go = 0;
  if (::read(STDIN_FILENO, &go, 1) != 1) std::_Exit(2);
  const std::string hash = NodeBinary::Sha256().value_or("none");
  if (::write(STDOUT_FILENO, hash.data(), hash.size()) != static_cast<ssize_t>(hash.size())) std::_Exit(3);
  std::_Exit(0);
}();

TEST(NodeBinaryTest, FileHashMatchesKnownDigestsAcrossReadBoundaries) {
  testing::TempDir dir;
  struct Case {
    std::string bytes;
    std::string sha256;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two full reads and a part: one million "a" is a published vector.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto path = dir.Write("f", c.bytes);
    EXPECT_EQ(Sha256OfFile(path), c.sha256) << c.bytes.size();
  }
  EXPECT_EQ(Sha256OfFile(dir / "missing"), std::nullopt);
  EXPECT_EQ(Sha256OfFile(dir.Path()), std::nullopt) << "a directory cannot be read";
}

TEST(NodeBinaryTest, HashIsComputedOnceAndKeptWhetherValueOrNone) {
  testing::TempDir dir;
  FileHashOnce present(dir.Write("program", "abc"));
  const auto first = present.Value();
  dir.Write("program", "replaced");
  EXPECT_EQ(present.Value(), first);

  FileHashOnce absent(dir / "later");
  EXPECT_EQ(absent.Value(), std::nullopt);
  dir.Write("later", "now here");
  EXPECT_EQ(absent.Value(), std::nullopt) << "stays none for the process";
}

TEST(NodeBinaryTest, ConcurrentFirstUsesShareOneValue) {
  testing::TempDir dir;
  FileHashOnce hash(dir.Write("program", std::string(300000, 'x')));
  std::vector<std::thread> threads;
  std::vector<const std::optional<std::string>*> seen(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &hash.Value(); });
  for (auto& thread : threads) thread.join();
  for (auto* value : seen) EXPECT_EQ(value, seen[0]);
  EXPECT_TRUE(seen[0]->has_value());
}

TEST(NodeBinaryTest, RunningProgramHashEqualsTheHashOfItsFile) {
  WorkerPool pool(2);
  auto task = NodeBinary::ComputeSha256Async(pool.Executor());
  ASSERT_TRUE(task.WaitFor(30s));
  task.Get();
  const auto& value = NodeBinary::Sha256();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->size(), 64u);
  EXPECT_EQ(value, Sha256OfFile(std::filesystem::read_symlink(NodeBinary::ProgramPath)));
}

// An update replaces the program file while the old program still runs:
// the hash must be that of the program running, not of the file now at
// its path.
TEST(NodeBinaryTest, HashIsOfTheRunningProgramEvenWhenItsFileWasReplaced) {
  testing::TempDir dir;
  const std::filesystem::path program = dir / "program";
  std::filesystem::copy_file(NodeBinary::ProgramPath, program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::optional<std::string> running = Sha256OfFile(program);
  ASSERT_TRUE(running.has_value());

  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  std::vector<std::string> environment{std::string(kChildVariable) + "=1"};
  for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  ASSERT_EQ(spawned, 0);

  // The file at the path is now another one; the child still runs the old.
  dir.Write("program.new", "an update");
  std::filesystem::rename(dir / "program.new", program);
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  ::close(toChild[1]);
  std::string reported;
  char buffer[128];
  for (ssize_t n; (n = ::read(fromChild[0], buffer, sizeof buffer)) > 0;) {
    reported.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fromChild[0]);
  int status = 0;
  ::waitpid(child, &status, 0);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(reported, *running);
  EXPECT_NE(reported, Sha256OfFile(program).value_or(""));
}

TEST(BinaryAttestationTest, ValueEqualityAndTextForm) {
  const BinaryAttestation a{"ab12", "manifest", std::nullopt};
  EXPECT_EQ(a, (BinaryAttestation{"ab12", "manifest", std::nullopt}));
  EXPECT_NE(a, (BinaryAttestation{"ab12", "manifest", ""}));
  EXPECT_EQ(a.ToString(), "BinaryAttestation { Sha256 = ab12, Manifest = manifest, Signature =  }");
}

}  // namespace
}  // namespace dravin
