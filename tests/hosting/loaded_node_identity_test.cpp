/*
 * Loads node identities from directories that IdentityDirBuilder fills, one deliberate defect at a
 * time, and checks the result or the exact error. Load reads node.json, node.key and tls.pfx,
 * whereas the TLS identity is made from the certificate's key on the first TlsIdentity call and
 * shared from then on. Several tests therefore separate what fails in Load from what fails at
 * first use. The last ones cover Dispose: repeated, in the middle of signing, and before the TLS
 * identity exists.
 */
#include "dravin/hosting/loaded_node_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "dravin/core/errors.hpp"
#include "support/identity_dir_builder.hpp"
#include "support/temp_dir.hpp"

namespace dravin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IdentityDirBuilder;
using testing::NodeKeyForm;
using testing::TempDir;

std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Encodes the certificate's public key in two passes: a null output asks for the length, then the
// second call writes. That call advances the pointer it is given, hence the separate cursor. A
// failed length query gives an empty vector.
std::vector<std::uint8_t> SpkiOf(X509* certificate) {
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
  const int length = i2d_X509_PUBKEY(key, nullptr);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length > 0 ? length : 0));
  unsigned char* cursor = out.data();
  i2d_X509_PUBKEY(key, &cursor);
  return out;
}

// Returns the message of the expected exception type. Another type passes through and fails the
// test in GoogleTest; a load that succeeds is recorded as a failure and gives an empty string, so
// the caller's comparison still runs.
template <class Exception>
std::string MessageOf(const fs::path& directory) {
  try {
    LoadedNodeIdentity::Load(directory);
  } catch (const Exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "the load did not fail as expected";
  return {};
}

// The directory must be declared before the builder, which takes its path during construction;
// destruction then runs in the reverse order.
class LoadedNodeIdentityTest : public ::testing::Test {
 protected:
  TempDir dir;
  IdentityDirBuilder identity{dir.Path()};
};

TEST(NodeFileTest, WritesItsMembersInOrderWithNulls) {
  NodeFile file;
  file.NodeId = "prb-1";
  file.Server = "https://panel.example";
  file.TlsSpki = std::nullopt;
  EXPECT_EQ(file.ToJson(), R"({"node_id":"prb-1","server":"https://panel.example","tls_spki":null})");
  EXPECT_EQ(json::Read<NodeFile>(file.ToJson()), file);
  // A default TlsSpki holds an empty string rather than nothing, so it is written as "" where the
  // nullopt above became null.
  EXPECT_EQ(NodeFile().ToJson(), R"({"node_id":"","server":"","tls_spki":""})");
}

TEST_F(LoadedNodeIdentityTest, LoadsWhatEnrollmentWrites) {
  identity.WriteIdentity();
  const auto loaded = LoadedNodeIdentity::Load(dir.Path());

  EXPECT_EQ(loaded->File(), identity.File());
  EXPECT_EQ(loaded->NodeId(), NodeId(IdentityDirBuilder::kDefaultNodeId));
  EXPECT_EQ(Bytes(loaded->Key().Spki()), Bytes(identity.NodeKey().Spki()));
  ASSERT_NE(loaded->Certificate(), nullptr);
  EXPECT_EQ(X509_cmp(loaded->Certificate(), identity.Certificate()), 0);

  const NodeIdentity& tls = loaded->TlsIdentity();
  // Compares addresses: a second call must return the same object, not an equal one made anew.
  EXPECT_EQ(&loaded->TlsIdentity(), &tls);
  EXPECT_EQ(Bytes(tls.Spki()), SpkiOf(loaded->Certificate()));
  EXPECT_EQ(Bytes(tls.Spki()), Bytes(identity.TlsKey().Spki()));
  // A key of its own, usable on its own.
  EXPECT_NE(tls.Key(), loaded->CertificateKey());
  const auto signature = tls.Sign("test", {"a"});
  EXPECT_TRUE(NodeIdentity::Verify(tls.Spki(), "test", {"a"}, signature));
}

TEST_F(LoadedNodeIdentityTest, FirstCallsAtOnceGetTheSameTlsIdentity) {
  identity.WriteIdentity();
  const auto loaded = LoadedNodeIdentity::Load(dir.Path());
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so that their first calls overlap as much as
  // possible.
  std::latch start(kThreads);
  std::vector<const NodeIdentity*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element of a vector that is already full size, so no lock is
      // needed.
      seen[i] = &loaded->TlsIdentity();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const NodeIdentity* identityPointer : seen) EXPECT_EQ(identityPointer, seen.front());
}

TEST_F(LoadedNodeIdentityTest, AMissingKeyOrCertificateMeansNoIdentity) {
  struct Case {
    const char* name;
    bool nodeJson, nodeKey, tlsPfx;
  };
  // The last row also fixes the order of the checks: with node.json missing as well, the message
  // is still the one about enrollment, not the one about a missing config file.
  const std::vector<Case> cases = {
      {"no node.key", true, false, true},
      {"no tls.pfx", true, true, false},
      {"node.json alone", true, false, false},
      {"nothing at all, not even node.json", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps the files of one row from completing the next.
    TempDir caseDir;
    IdentityDirBuilder builder(caseDir.Path());
    if (c.nodeJson) builder.WriteNodeJson();
    if (c.nodeKey) builder.WriteNodeKey();
    if (c.tlsPfx) builder.WriteTlsPfx();
    EXPECT_EQ(MessageOf<InvalidDataException>(caseDir.Path()),
              "no node identity in " + caseDir.Path().string() + ": run dravin-enroll first");
  }
}

TEST_F(LoadedNodeIdentityTest, NodeJsonErrorsNameItsPath) {
  // With the key and certificate in place, the load gets past the enrollment check and what
  // remains wrong is node.json.
  identity.WriteNodeKey().WriteTlsPfx();
  const std::string path = (dir.Path() / "node.json").string();
  EXPECT_EQ(MessageOf<InvalidDataException>(dir.Path()), "config file " + path + " does not exist");
  identity.WriteRaw("node.json", "null");
  EXPECT_EQ(MessageOf<InvalidDataException>(dir.Path()), path + " is empty");
  identity.WriteRaw("node.json", "{\"node_id\":");
  EXPECT_THAT(MessageOf<InvalidDataException>(dir.Path()), StartsWith(path + " is not valid: "));
}

TEST_F(LoadedNodeIdentityTest, ReadsNodeJsonByTheFileRules) {
  identity.WriteNodeKey().WriteTlsPfx();
  // Covers three rules at once: an unknown member is skipped, a missing server becomes an empty
  // string, and an explicit null for tls_spki stays distinct from an empty one.
  identity.WriteRaw("node.json", R"({"extra":{"a":[1]},"tls_spki":null,"node_id":"prb-7"})");
  const auto loaded = LoadedNodeIdentity::Load(dir.Path());
  EXPECT_EQ(loaded->NodeId(), NodeId("prb-7"));
  EXPECT_EQ(loaded->File().Server, std::string());
  EXPECT_EQ(loaded->File().TlsSpki, std::nullopt);

  // A null node_id is accepted and gives the default NodeId instead of an error.
  identity.WriteRaw("node.json", R"({"node_id":null})");
  EXPECT_EQ(LoadedNodeIdentity::Load(dir.Path())->NodeId(), NodeId());
}

TEST_F(LoadedNodeIdentityTest, RefusesANodeKeyThatIsNotDerPkcs8) {
  identity.WriteNodeJson().WriteTlsPfx();
  // The first form has the right structure in the wrong encoding, the second the right encoding
  // around another structure, so neither half of the requirement is enough alone.
  for (const NodeKeyForm form : {NodeKeyForm::Pkcs8Pem, NodeKeyForm::Sec1Der}) {
    identity.WriteNodeKey(form);
    EXPECT_THAT(MessageOf<CryptographicException>(dir.Path()), StartsWith((dir.Path() / "node.key").string() + ": "));
  }
}

TEST_F(LoadedNodeIdentityTest, RefusesATlsFileBeyondItsLimitsBeforeDerivingAnything) {
  identity.WriteNodeJson().WriteNodeKey();
  // Deriving with this count would run far too long for a test, so getting an answer at all shows
  // that the limit is checked first.
  identity.WriteTlsPfx({.DeclaredMacIterations = INT_MAX});
  const std::string message = MessageOf<CryptographicException>(dir.Path());
  EXPECT_THAT(message, StartsWith((dir.Path() / "tls.pfx").string() + ": "));
  EXPECT_THAT(message, HasSubstr("exceeds the limit of 300000"));
}

TEST_F(LoadedNodeIdentityTest, ACertificateWithoutItsKeyFailsOnFirstUse) {
  identity.WriteNodeJson().WriteNodeKey().WriteTlsPfx({.IncludeKey = false});
  const auto loaded = LoadedNodeIdentity::Load(dir.Path());
  ASSERT_NE(loaded->Certificate(), nullptr);
  // The second round makes sure that a failed first call leaves nothing behind that a later call
  // could return.
  for (int call = 0; call < 2; ++call) {
    try {
      loaded->TlsIdentity();
      ADD_FAILURE() << "made a TLS identity without a key";
    } catch (const InvalidDataException& e) {
      EXPECT_STREQ(e.what(), "the node certificate has no ECDSA private key");
    }
  }
}

TEST_F(LoadedNodeIdentityTest, AnUnreadableFileGivesTheFileSystemsError) {
  identity.WriteNodeJson().WriteTlsPfx();
  // A directory under the key's name exists but cannot be read as a file. Unlike removed
  // permissions, this also fails when the tests run as root.
  fs::create_directory(dir.Path() / "node.key");
  try {
    LoadedNodeIdentity::Load(dir.Path());
    ADD_FAILURE() << "read a directory as the node key";
  } catch (const NodeException& e) {
    EXPECT_TRUE(IsKind(e.Kind(), ErrorKind::Io)) << e.what();
    EXPECT_THAT(e.what(), HasSubstr((dir.Path() / "node.key").string()));
  }
}

TEST_F(LoadedNodeIdentityTest, DisposeReleasesEverythingAndMayBeRepeated) {
  identity.WriteIdentity();
  const auto loaded = LoadedNodeIdentity::Load(dir.Path());
  // Kept across Dispose on purpose: the object behind this reference must outlive the release of
  // its key, so that late users get an exception and not a dangling reference.
  NodeIdentity& tls = loaded->TlsIdentity();

  loaded->Dispose();
  EXPECT_EQ(loaded->Key().Key(), nullptr);
  EXPECT_EQ(tls.Key(), nullptr);
  EXPECT_EQ(loaded->Certificate(), nullptr);
  EXPECT_EQ(loaded->CertificateKey(), nullptr);
  EXPECT_THROW(tls.Sign("test", {"a"}), ObjectDisposedException);
  EXPECT_THROW(loaded->TlsIdentity(), ObjectDisposedException);

  // Neither a second Dispose nor one on the TLS identity that its owner has already released may
  // throw.
  loaded->Dispose();
  tls.Dispose();
  EXPECT_THROW(loaded->TlsIdentity(), ObjectDisposedException);
}

// Four threads use the keys in endless loops while the main thread disposes of the identity. A use
// must either complete with a correct result or throw ObjectDisposedException, which is also how a
// thread leaves its loop normally. Anything else is written to that thread's fault text and
// checked after the join.
TEST_F(LoadedNodeIdentityTest, DisposeWhileTasksStillSignIsSafe) {
  identity.WriteIdentity();
  const auto loaded = LoadedNodeIdentity::Load(dir.Path());
  const NodeIdentity peer = NodeIdentity::Create();
  struct User {
    const char* label;
    const NodeIdentity* key;
    bool agree;  // the knock key's agreement instead of a signature
  };
  // TlsIdentity is called here, before the threads start, so they race with Dispose over the use
  // of the keys and not over making the TLS identity.
  const User users[] = {
      {"node key signs", &loaded->Key(), false},
      {"TLS key signs", &loaded->TlsIdentity(), false},
      {"TLS key agrees", &loaded->TlsIdentity(), true},
      {"node key signs again", &loaded->Key(), false},
  };
  constexpr int kUsers = std::size(users);
  constexpr int kBeforeDispose = 20;

  std::atomic<int> warmedUp = 0;
  std::vector<std::string> faults(kUsers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      const User& user = users[i];
      for (int n = 0;; ++n) {
        // Passed once per thread, after 20 rounds, so a count of 4 means that all users are in
        // full swing when Dispose is called.
        if (n == kBeforeDispose) ++warmedUp;
        try {
          if (user.agree) {
            if (user.key->DeriveKnockKey(peer.Spki()).Size() != 32) faults[i] = "short knock key";
          } else {
            const auto signature = user.key->Sign("test", {"a"});
            // Dispose may fall between signing and this check, so Spki must then still give the
            // public key or throw ObjectDisposedException; an empty key would be noted as a fault.
            if (!NodeIdentity::Verify(user.key->Spki(), "test", {"a"}, signature)) faults[i] = "bad signature";
          }
        } catch (const ObjectDisposedException&) {
          // Disposed for good: the next use fails the same way.
          try {
            (void)user.key->Sign("test", {"a"});
            faults[i] = "signed after disposal";
          } catch (const ObjectDisposedException&) {
          }
          return;
        } catch (const std::exception& e) {
          faults[i] = e.what();
          return;
        }
      }
    });
  }
  while (warmedUp < kUsers) std::this_thread::yield();
  loaded->Dispose();
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kUsers; ++i) EXPECT_EQ(faults[i], "") << users[i].label;
}

TEST_F(LoadedNodeIdentityTest, DisposeBeforeFirstUseMakesNoTlsIdentity) {
  identity.WriteIdentity();
  const auto loaded = LoadedNodeIdentity::Load(dir.Path());
  loaded->Dispose();
  // Here the first use comes after Dispose, so the call must throw instead of making a TLS
  // identity that nobody would release.
  EXPECT_THROW(loaded->TlsIdentity(), ObjectDisposedException);
}

}  // namespace
}  // namespace dravin
