/*
 * Checks how a node pins its operators through trust.json, which holds a genesis hash, a chain of
 * signed statements and a list of controllers. Load verifies the stored chain against the genesis
 * or throws. ApplyChain takes chains offered later: a longer one must verify and extend the chain
 * in force, and is then saved and used for owner keys and server signatures. The fixture signs one
 * chain of three steps, and the tests store or offer prefixes of it, so that a version here equals
 * the number of statements.
 */
#include "dravin/hosting/trust_anchor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dravin/core/base64.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/signing_texts.hpp"
#include "hosting/fsync_spy.hpp"
#include "support/capturing_log.hpp"
#include "support/identity_dir_builder.hpp"
#include "support/passkey_builder.hpp"
#include "support/temp_dir.hpp"

namespace dravin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::CapturingLog;
using testing::FsyncSpy;
using testing::IdentityDirBuilder;
using testing::OperatorChainBuilder;
using testing::TempDir;
using testing::SignStatement;
using testing::TestPasskey;
using Bytes = std::vector<std::uint8_t>;

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Copies the key, so that a chain step owns its bytes and does not point into the identity.
Bytes ToBytes(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The signature covers the context and the Base64 text of the payload under the server purpose.
// Verify has to build the same text, so a change to either part makes the signature fail.
Bytes ServerSign(const NodeIdentity& server, const std::string& context, const Bytes& payload) {
  return server.Sign(SigningTexts::PurposeServer, {context, Base64::Encode(payload)});
}

TEST(TrustFileTest, WritesItsMembersInOrderWithNullsAndReadsThemBack) {
  TrustFile file;
  file.Genesis = "ab12";
  SignedStatementDto statement;
  statement.Statement = "s";
  statement.CredentialId = "c";
  statement.AuthenticatorData = "a";
  statement.ClientDataJson = "j";
  // An absent value is written as null and not left out, which keeps the exact text below stable.
  statement.Signature = std::nullopt;
  file.Chain = {statement};
  file.Controllers = {"c", "c"};
  const std::string text = file.ToJson();
  EXPECT_EQ(text,
            R"({"genesis":"ab12","chain":[{"statement":"s","credential_id":"c","authenticator_data":"a",)"
            R"("client_data_json":"j","signature":null}],"controllers":["c","c"]})");
  EXPECT_EQ(json::Read<TrustFile>(text), file);

  // Reading is more lenient than writing: null lists become empty ones and an unknown member is
  // ignored.
  const auto lax = json::Read<TrustFile>(R"({"genesis":"ab","chain":null,"controllers":null,"more":1})");
  EXPECT_THAT(lax.Chain, IsEmpty());
  EXPECT_THAT(lax.Controllers, IsEmpty());
}

// A chain of three sets: alice alone without servers; alice and bob with two
// server keys; bob alone with one.
class TrustAnchorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chain.Add({.Keys = {&alice}, .Signer = &alice});
    chain.Add({.Keys = {&alice, &bob}, .Servers = {ToBytes(otherServer.Spki()), ToBytes(server.Spki())},
               .Signer = &alice});
    // Alice signs the very step that removes her. The signer has to be a key of the set before,
    // not of the new one.
    chain.Add({.Keys = {&bob}, .Servers = {ToBytes(server.Spki())}, .Signer = &alice});
  }

  // The count must lie between 0 and 3, as nothing checks it. Cutting from the end leaves a valid
  // chain, since each statement builds only on earlier ones.
  std::vector<SignedStatementDto> Prefix(std::size_t count) const {
    return {chain.Dtos().begin(), chain.Dtos().begin() + static_cast<long>(count)};
  }
  // The genesis comes from the full chain and suits each non-empty prefix, because it depends on
  // the first statement alone. A count of 0 gives a file with a genesis but no chain.
  TrustFile FileOf(std::size_t count, std::vector<std::string> controllers) const {
    TrustFile file = IdentityDirBuilder::MakeTrustFile(chain, std::move(controllers));
    file.Chain = Prefix(count);
    return file;
  }
  void WriteTrust(std::size_t count, std::vector<std::string> controllers) {
    identity.WriteTrust(FileOf(count, std::move(controllers)));
  }
  fs::path TrustPath() const { return dir.Path() / "trust.json"; }
  // Builds a new anchor from what is on disk, as a restart would, while logging to the same log.
  std::shared_ptr<TrustAnchor> Load() { return TrustAnchor::Load(dir.Path(), log); }

  // The order of the members matters: identity is built from the path of dir, and the passkeys
  // whose addresses go into chain are declared before it and so outlive it.
  TempDir dir;
  IdentityDirBuilder identity{dir.Path()};
  CapturingLog log;
  const TestPasskey alice{"cred-alice"};
  const TestPasskey bob{"cred-bob"};
  const NodeIdentity server = NodeIdentity::Create();
  const NodeIdentity otherServer = NodeIdentity::Create();
  OperatorChainBuilder chain;
};

TEST_F(TrustAnchorTest, WithoutATrustFileNothingIsTrustedOrAccepted) {
  const auto anchor = Load();
  EXPECT_FALSE(anchor->HasTrustRoot());
  EXPECT_FALSE(anchor->HasKeys());
  EXPECT_THAT(anchor->OwnerKeys(), IsEmpty());
  // A valid chain is refused too: without a pinned genesis the anchor does not adopt the first one
  // it is offered, and it writes no file.
  EXPECT_EQ(anchor->ApplyChain(Prefix(3)), 0);
  EXPECT_EQ(anchor->Current(), nullptr);
  EXPECT_FALSE(anchor->Verify("ctx", Bytes{1}, ServerSign(server, "ctx", Bytes{1})));
  EXPECT_FALSE(fs::exists(TrustPath()));
  EXPECT_THAT(log.Entries(), IsEmpty());
}

TEST_F(TrustAnchorTest, LoadsAChainThatLeadsFromItsGenesis) {
  TrustFile file = FileOf(2, {"cred-bob"});
  // The pinned hash is compared without regard to case.
  file.Genesis = Upper(file.Genesis);
  identity.WriteTrust(file);

  const auto anchor = Load();
  EXPECT_TRUE(anchor->HasTrustRoot());
  EXPECT_EQ(anchor->CurrentVersion(), 2);
  EXPECT_EQ(anchor->File(), file);
  // An owner key is a controller from the file that is also in the current set. Alice is in the
  // set of version 2 but is not listed as a controller here.
  EXPECT_THAT(anchor->OwnerKeys(), ElementsAre("cred-bob"));
  EXPECT_THAT(log.Entries(), IsEmpty());
}

TEST_F(TrustAnchorTest, RefusesAFileWhoseChainDoesNotVerify) {
  OperatorChainBuilder foreign;
  foreign.Add({.Keys = {&bob}, .Signer = &bob});
  TrustFile tampered = FileOf(2, {"cred-alice"});
  // Adds a server key to the second statement and leaves its signature as it was.
  tampered.Chain[1].Statement->append("\nserver=" + Base64::Encode(otherServer.Spki()));
  TrustFile foreignGenesis = FileOf(2, {"cred-alice"});
  // The chain stays intact and only the pinned hash belongs to another one, so this case fails on
  // the genesis comparison.
  foreignGenesis.Genesis = foreign.GenesisHash();

  struct Case {
    const char* name;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"empty chain", FileOf(0, {"cred-alice"}).ToJson()},
      {"another genesis", foreignGenesis.ToJson()},
      {"a statement changed after signing", tampered.ToJson()},
      {"null chain", R"({"genesis":")" + chain.GenesisHash() + R"(","chain":null,"controllers":["cred-alice"]})"},
      {"null statement", R"({"genesis":")" + chain.GenesisHash() + R"(","chain":[null],"controllers":[]})"},
  };
  // A null chain or a null statement is readable JSON, so both get past the reader and fail in
  // verification with the same message as the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identity.WriteRaw("trust.json", c.json);
    try {
      Load();
      ADD_FAILURE() << "loaded a chain that does not verify";
    } catch (const InvalidDataException& e) {
      EXPECT_EQ(e.what(), TrustPath().string() +
                              " does not verify against its pinned genesis; remove the node's identity and enroll "
                              "again");
    }
  }
}

// A wrong type, here a number for the genesis, fails while reading. It has a message of its own,
// without the advice to enroll again.
TEST_F(TrustAnchorTest, AMalformedFileGivesTheReadingError) {
  identity.WriteRaw("trust.json", R"({"genesis":5})");
  try {
    Load();
    ADD_FAILURE() << "loaded a malformed trust file";
  } catch (const InvalidDataException& e) {
    EXPECT_THAT(e.what(), HasSubstr(TrustPath().string() + " is not valid: "));
  }
}

TEST_F(TrustAnchorTest, AChainNotNewerThanTheOneInForceChangesNothing) {
  // Written in a form of its own, so that any rewrite would show.
  const std::string original = " " + FileOf(2, {"cred-alice"}).ToJson() + "\n";
  identity.WriteRaw("trust.json", original);
  const auto anchor = Load();

  // The return value is the version in force after the call, not the one offered: a chain of one
  // statement or none still gives 2.
  EXPECT_EQ(anchor->ApplyChain(Prefix(2)), 2);
  EXPECT_EQ(anchor->ApplyChain(Prefix(1)), 2);
  EXPECT_EQ(anchor->ApplyChain({}), 2);
  EXPECT_EQ(TempDir::Read(TrustPath()), original);
  EXPECT_THAT(log.Entries(), IsEmpty());
}

TEST_F(TrustAnchorTest, ANewerChainIsStoredAndUsedAtOnce) {
  // Bob is listed as a controller but is not in the set of version 1, so he becomes an owner only
  // once version 2 is applied. The controllers themselves never change.
  WriteTrust(1, {"cred-alice", "cred-bob"});
  const auto anchor = Load();
  EXPECT_THAT(anchor->OwnerKeys(), ElementsAre("cred-alice"));
  EXPECT_FALSE(anchor->HasKeys());

  EXPECT_EQ(anchor->ApplyChain(Prefix(2)), 2);
  EXPECT_EQ(TempDir::Read(TrustPath()), FileOf(2, {"cred-alice", "cred-bob"}).ToJson());
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].Level, NodeLogLevel::Info);
  EXPECT_EQ(log.Entries()[0].Message, "operator set updated");
  EXPECT_EQ(log.Entries()[0].Field("version"), "2");
  EXPECT_THAT(anchor->OwnerKeys(), ElementsAre("cred-alice", "cred-bob"));
  EXPECT_TRUE(anchor->HasKeys());
  // A fresh load proves that the stored file verifies by itself.
  EXPECT_EQ(Load()->CurrentVersion(), 2);

  // Two statements at once; alice is no operator any more.
  log.Clear();
  EXPECT_EQ(anchor->ApplyChain(Prefix(3)), 3);
  EXPECT_THAT(anchor->OwnerKeys(), ElementsAre("cred-bob"));
  EXPECT_EQ(log.Count("operator set updated"), 1u);
  // Alice stays in the stored controllers although she is no longer an owner; the filter works on
  // reading the keys, not on saving.
  EXPECT_EQ(TempDir::Read(TrustPath()), FileOf(3, {"cred-alice", "cred-bob"}).ToJson());
}

TEST_F(TrustAnchorTest, AChainThatDoesNotVerifyIsIgnoredWithAWarning) {
  WriteTrust(1, {"cred-alice"});
  const std::string original = TempDir::Read(TrustPath());
  const auto anchor = Load();

  OperatorChainBuilder foreign;
  foreign.Add({.Keys = {&bob}, .Signer = &bob});
  // The second step makes this chain longer than the one in force. With one step it would be
  // passed over quietly and never reach verification.
  foreign.Add({.Keys = {&bob}, .Signer = &bob});
  std::vector<SignedStatementDto> forged = Prefix(2);
  forged[1].Signature = std::nullopt;

  for (const auto& rejected : {foreign.Dtos(), forged}) {
    log.Clear();
    EXPECT_EQ(anchor->ApplyChain(rejected), 1);
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Level, NodeLogLevel::Warn);
    EXPECT_EQ(entries[0].Message,
              "the operator set from the panel does not verify against the pinned genesis; ignoring it");
    EXPECT_THAT(entries[0].Fields, IsEmpty());
  }
  EXPECT_EQ(anchor->CurrentVersion(), 1);
  EXPECT_EQ(TempDir::Read(TrustPath()), original);
}

TEST_F(TrustAnchorTest, ANewerChainThatForksFromTheOneInForceIsIgnoredWithAWarning) {
  // The operators remove mallory at version 2. Mallory, still a key of
  // version 1, signs a fork from there that names a server of her own.
  const TestPasskey mallory{"cred-mallory"};
  const NodeIdentity impostor = NodeIdentity::Create();
  OperatorChainBuilder honest;
  honest.Add({.Keys = {&alice, &mallory}, .Signer = &alice});
  // The copy has to be made between the two first additions to honest: both chains then share
  // version 1 and its genesis, and differ from version 2 on.
  OperatorChainBuilder fork = honest;
  honest.Add({.Keys = {&alice}, .Servers = {ToBytes(server.Spki())}, .Signer = &alice});
  fork.Add({.Keys = {&mallory}, .Signer = &mallory});
  // With three steps the fork is longer than the two in force, and its signatures hold from the
  // shared genesis on. Only the comparison with the chain in force can reject it.
  fork.Add({.Keys = {&mallory}, .Servers = {ToBytes(impostor.Spki())}, .Signer = &mallory});
  identity.WriteTrust(honest, {"cred-alice"});
  const std::string original = TempDir::Read(TrustPath());
  const auto anchor = Load();
  ASSERT_EQ(anchor->CurrentVersion(), 2);

  EXPECT_EQ(anchor->ApplyChain(fork.Dtos()), 2);
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Level, NodeLogLevel::Warn);
  EXPECT_EQ(entries[0].Message, "the operator set from the panel does not extend the pinned chain; ignoring it");
  EXPECT_THAT(entries[0].Fields, IsEmpty());
  EXPECT_EQ(TempDir::Read(TrustPath()), original);
  EXPECT_FALSE(anchor->Verify("nonce", Bytes{1}, ServerSign(impostor, "nonce", Bytes{1})));
  EXPECT_TRUE(anchor->Verify("nonce", Bytes{1}, ServerSign(server, "nonce", Bytes{1})));
  EXPECT_THAT(anchor->OwnerKeys(), ElementsAre("cred-alice"));

  // A fork no longer than the chain in force still changes nothing, quietly.
  log.Clear();
  // Two steps are no more than the version in force, so the length check ends the call before the
  // fork is noticed.
  EXPECT_EQ(anchor->ApplyChain(std::vector<SignedStatementDto>(fork.Dtos().begin(), fork.Dtos().begin() + 2)), 2);
  EXPECT_THAT(log.Entries(), IsEmpty());

  // The honest panel appends, and may carry an earlier step with another
  // assertion over the same text.
  honest.Add({.Keys = {&alice, &bob}, .Signer = &alice});
  std::vector<SignedStatementDto> appended = honest.Dtos();
  // Signs the unchanged text again. Steps are matched by their statement and not by their
  // signature, so the chain still counts as an extension.
  appended[0] = SignStatement(*appended[0].Statement, alice, {});
  EXPECT_EQ(anchor->ApplyChain(appended), 3);
  EXPECT_EQ(log.Count("operator set updated"), 1u);
}

TEST_F(TrustAnchorTest, AFailedSaveIsLoggedAndTheNewSetIsUsedAllTheSame) {
  WriteTrust(1, {"cred-bob"});
  const auto anchor = Load();
  // A directory in the file's place makes the final rename fail.
  fs::remove(TrustPath());
  fs::create_directory(TrustPath());

  // The new set takes effect although it could not be stored, because keeping a removed operator
  // in force would be worse than losing the update at a restart.
  EXPECT_EQ(anchor->ApplyChain(Prefix(2)), 2);
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Level, NodeLogLevel::Warn);
  EXPECT_EQ(entries[0].Message, "could not save trust.json");
  EXPECT_THAT(entries[0].Field("err").value_or(""), HasSubstr("trust.json"));
  EXPECT_EQ(entries[1].Message, "operator set updated");
  EXPECT_THAT(anchor->OwnerKeys(), ElementsAre("cred-bob"));
  EXPECT_TRUE(anchor->HasKeys());
  EXPECT_EQ(anchor->File()->Chain, Prefix(2));

  // The panel offers the same set at every connection: once there is room
  // again, that offer saves it, so that a restart does not fall back to the
  // older set.
  EXPECT_EQ(anchor->ApplyChain(Prefix(2)), 2);
  EXPECT_EQ(log.Count("could not save trust.json"), 2u);
  fs::remove(TrustPath());
  EXPECT_EQ(anchor->ApplyChain(Prefix(2)), 2);
  EXPECT_EQ(log.Count("could not save trust.json"), 2u);
  // The late save is not a new version, so it adds no second update entry.
  EXPECT_EQ(log.Count("operator set updated"), 1u);
  EXPECT_EQ(Load()->File()->Chain, Prefix(2));
  EXPECT_EQ(anchor->ApplyChain({}), 2);
  EXPECT_EQ(log.Count("could not save trust.json"), 2u);
}

TEST_F(TrustAnchorTest, AFileInPlaceWhoseDirectoryWasNotSyncedIsSavedWithAWarningOfItsOwn) {
  WriteTrust(1, {"cred-bob"});
  const auto anchor = Load();
  FsyncSpy spy;
  // This sync comes after the rename, so the file is already complete in its place when the error
  // occurs. That is why it gets a different warning from a failed save.
  spy.Fail(fs::canonical(dir.Path()), EIO);

  EXPECT_EQ(anchor->ApplyChain(Prefix(2)), 2);
  EXPECT_EQ(TempDir::Read(TrustPath()), FileOf(2, {"cred-bob"}).ToJson());
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Level, NodeLogLevel::Warn);
  EXPECT_EQ(entries[0].Message, "saved trust.json but could not sync it to disk");
  EXPECT_EQ(entries[0].Field("err"), "sync " + fs::canonical(dir.Path()).string() + ": Input/output error");
  EXPECT_EQ(log.Count("could not save trust.json"), 0u);
  EXPECT_EQ(entries[1].Message, "operator set updated");
}

TEST_F(TrustAnchorTest, ASaveFailureOfAnotherKindReachesTheCallerAndChangesNothing) {
  WriteTrust(1, {"cred-bob"});
  const std::string original = TempDir::Read(TrustPath());
  const auto anchor = Load();
  // A file system that refuses to sync the data: not a fault of the disk
  // the node could live with, but of the platform.
  FsyncSpy spy;
  // The temporary file is synced before it is renamed, so a failure here leaves the old trust.json
  // untouched.
  spy.Fail(fs::canonical(dir.Path()) / "trust.json.tmp", EOPNOTSUPP);

  EXPECT_THROW(anchor->ApplyChain(Prefix(2)), PlatformNotSupportedException);
  // The exception leaves before the set in memory is switched, so anchor and file both stay at
  // version 1. This differs from a disk error, after which the new set is used.
  EXPECT_EQ(anchor->CurrentVersion(), 1);
  EXPECT_EQ(anchor->File()->Chain, Prefix(1));
  EXPECT_FALSE(anchor->HasKeys());
  EXPECT_EQ(TempDir::Read(TrustPath()), original);
  EXPECT_THAT(log.Entries(), IsEmpty());
}

// OwnerKeys walks the controllers in file order and keeps those in the current set, so of the five
// entries carol and the upper-case one drop out and alice appears twice.
TEST_F(TrustAnchorTest, OwnerKeysKeepFileOrderAndRepetitionsAndCompareExactly) {
  WriteTrust(2, {"cred-bob", "cred-alice", "cred-carol", "cred-alice", "CRED-ALICE"});
  const auto anchor = Load();
  EXPECT_THAT(anchor->OwnerKeys(), ElementsAre("cred-bob", "cred-alice", "cred-alice"));
  EXPECT_TRUE(anchor->IsOperatorKey("cred-alice"));
  EXPECT_FALSE(anchor->IsOperatorKey("CRED-ALICE"));
  EXPECT_FALSE(anchor->IsOperatorKey("cred-alic"));
  EXPECT_FALSE(anchor->IsOperatorKey("cred-carol"));
}

TEST_F(TrustAnchorTest, VerifiesServerSignaturesWithAnyServerKeyOfTheSet) {
  WriteTrust(2, {"cred-alice"});
  const auto anchor = Load();
  const NodeIdentity stranger = NodeIdentity::Create();
  const Bytes payload = {0x01, 0x02, 0x03};
  const Bytes signature = ServerSign(server, "nonce-1", payload);
  Bytes otherPayload = payload;
  // Flips a single bit, turning 0x01 into 0x00.
  otherPayload[0] ^= 1;

  EXPECT_TRUE(anchor->HasKeys());
  EXPECT_TRUE(anchor->Verify("nonce-1", payload, signature));
  EXPECT_TRUE(anchor->Verify("nonce-1", payload, ServerSign(otherServer, "nonce-1", payload)));
  EXPECT_FALSE(anchor->Verify("nonce-2", payload, signature));
  EXPECT_FALSE(anchor->Verify("nonce-1", otherPayload, signature));
  EXPECT_FALSE(anchor->Verify("nonce-1", payload, ServerSign(stranger, "nonce-1", payload)));
  // An empty signature is a plain refusal and does not throw.
  EXPECT_FALSE(anchor->Verify("nonce-1", payload, Bytes{}));

  // The interface the server link sees.
  const IServerVerifier& verifier = *anchor;
  EXPECT_TRUE(verifier.Verify("nonce-1", payload, signature));

  // A set without server keys needs and accepts no proof.
  WriteTrust(1, {"cred-alice"});
  // Anchors do not watch the file, so the rewritten one needs a new load.
  const auto withoutServers = Load();
  EXPECT_FALSE(withoutServers->HasKeys());
  EXPECT_FALSE(withoutServers->Verify("nonce-1", payload, signature));
}

TEST_F(TrustAnchorTest, TheEmptyAnchorIsSharedAndAcceptsNothing) {
  const auto& empty = TrustAnchor::Empty();
  EXPECT_EQ(empty, TrustAnchor::Empty());
  EXPECT_FALSE(empty->HasTrustRoot());
  EXPECT_FALSE(empty->HasKeys());
  // Since one instance is shared by its users, offering it a chain must leave it unchanged.
  EXPECT_EQ(empty->ApplyChain(Prefix(2)), 0);
  EXPECT_THAT(empty->OwnerKeys(), IsEmpty());
  EXPECT_FALSE(empty->Verify("ctx", Bytes{1}, ServerSign(server, "ctx", Bytes{1})));
}

TEST_F(TrustAnchorTest, UpdatesFromSeveralTasksApplyOneAfterTheOther) {
  // Both controllers are needed: the owners are alice at version 1, both at version 2 and bob at
  // version 3, so a reader finds at least one owner whichever version it meets.
  WriteTrust(1, {"cred-alice", "cred-bob"});
  const auto anchor = Load();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the thread runs. Even
    // values offer two statements and odd ones three.
    threads.emplace_back([&, i] { anchor->ApplyChain(Prefix(i % 2 == 0 ? 2 : 3)); });
    threads.emplace_back([&] {
      const auto owners = anchor->OwnerKeys();
      EXPECT_FALSE(owners.empty());
      anchor->HasKeys();
    });
  }
  // The threads use locals by reference, so they have to end before the checks and before those
  // locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(anchor->CurrentVersion(), 3);
  EXPECT_EQ(TempDir::Read(TrustPath()), FileOf(3, {"cred-alice", "cred-bob"}).ToJson());
  const auto updates = log.WithMessage("operator set updated");
  ASSERT_FALSE(updates.empty());
  // If version 3 is applied first, the offers of version 2 are no longer newer and there is one
  // entry; otherwise 2 and then 3 give two. The last entry is version 3 either way.
  EXPECT_LE(updates.size(), 2u);
  EXPECT_EQ(updates.back().Field("version"), "3");
}

}  // namespace
}  // namespace dravin
