#include "dravin/core/node_binary.hpp"

#include <gtest/gtest.h>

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

TEST(BinaryAttestationTest, ValueEqualityAndTextForm) {
  const BinaryAttestation a{"ab12", "manifest", std::nullopt};
  EXPECT_EQ(a, (BinaryAttestation{"ab12", "manifest", std::nullopt}));
  EXPECT_NE(a, (BinaryAttestation{"ab12", "manifest", ""}));
  EXPECT_EQ(a.ToString(), "BinaryAttestation { Sha256 = ab12, Manifest = manifest, Signature =  }");
}

}  // namespace
}  // namespace dravin
