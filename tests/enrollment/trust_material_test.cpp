#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/enrollment/identity_directory_writer.hpp"
#include "dravin/enrollment/trust_bundle.hpp"
#include "dravin/hosting/trust_anchor.hpp"
#include "support/capturing_log.hpp"
#include "support/passkey_builder.hpp"
#include "support/temp_dir.hpp"

namespace dravin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::CapturingLog;
using testing::OperatorChainBuilder;
using testing::TempDir;
using testing::TestPasskey;

// Three results must stay apart: the text "null" gives no bundle, a null chain gives a bundle
// without a list, and a missing chain gives an empty list.
TEST(TrustBundleContextTest, ReadsTheChainWithItsDefaults) {
  struct Case {
    const char* Text;
    std::optional<std::size_t> Statements;  // none: no list
  };
  // Member names are case-sensitive and a "chain" nested in another member does not count, so the
  // "Chain" case yields 0 statements. A null element still takes a place in the list, hence 2 in
  // the last case.
  for (const Case& c : {Case{R"({"chain":[]})", 0}, Case{R"({})", 0}, Case{R"({"chain":null})", std::nullopt},
                        Case{R"({"Chain":[{}],"other":{"chain":1}})", 0},
                        Case{R"({"chain":[{"statement":"s"},null],"extra":[1,2]})", 2}}) {
    SCOPED_TRACE(c.Text);
    const std::optional<TrustBundle> bundle = TrustBundleContext::Read(c.Text);
    ASSERT_TRUE(bundle.has_value());
    ASSERT_EQ(bundle->Chain.has_value(), c.Statements.has_value());
    if (c.Statements) {
      EXPECT_EQ(bundle->Chain->size(), *c.Statements);
    }
  }
  EXPECT_FALSE(TrustBundleContext::Read("null").has_value());
}

TEST(TrustBundleContextTest, MapsEveryStatementMember) {
  const auto bundle = TrustBundleContext::Read(
      R"({"chain":[{"statement":"s","credential_id":"c","authenticator_data":"a","client_data_json":"j",)"
      R"("signature":null,"unknown":true}]})");
  ASSERT_TRUE(bundle && bundle->Chain && bundle->Chain->size() == 1);
  const SignedStatementDto& dto = bundle->Chain->front();
  EXPECT_EQ(dto.Statement, "s");
  EXPECT_EQ(dto.CredentialId, "c");
  EXPECT_EQ(dto.AuthenticatorData, "a");
  EXPECT_EQ(dto.ClientDataJson, "j");
  EXPECT_EQ(dto.Signature, std::nullopt);
}

TEST(TrustBundleContextTest, RefusesWhatIsNoBundle) {
  // The wrong type is tried at each level: the whole text, the chain, an element of it and a
  // member of a statement.
  for (const char* text : {"", "{", "[]", R"({"chain":{}})", R"({"chain":[1]})", R"({"chain":[{"statement":5}]})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(TrustBundleContext::Read(text), JsonException);
  }
}

TEST(TrustFileWriteTest, WritesWhatTheNodeLoadsAndKeepsTheGivenForms) {
  TestPasskey alice("cred-alice");
  TestPasskey bob("cred-bob");
  OperatorChainBuilder chain;
  chain.Add({.Keys = {&alice}, .Signer = &alice});
  chain.Add({.Keys = {&alice, &bob}, .Signer = &alice});
  std::string genesis = chain.GenesisHash();
  for (auto& c : genesis) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  TempDir dir;
  const fs::path identity = dir / "new" / "identity";
  const std::vector<std::string> controllers{"cred-bob", "cred-x", "cred-alice"};
  IdentityDirectoryWriter writer(identity);
  writer.WriteTrust(genesis, chain.Dtos(), controllers);
  writer.Commit();

  EXPECT_FALSE(fs::exists(identity / "trust.json.tmp"));
  EXPECT_EQ(fs::status(identity).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(identity.parent_path()).permissions(), fs::perms::owner_all);
  const std::string text = TempDir::Read(identity / "trust.json");
  TrustFile expected;
  expected.Genesis = genesis;
  expected.Chain = chain.Dtos();
  expected.Controllers = controllers;
  EXPECT_EQ(text, expected.ToJson());
  EXPECT_EQ(text.find('\n'), std::string::npos);

  CapturingLog log;
  const auto anchor = TrustAnchor::Load(identity, log);
  EXPECT_EQ(anchor->CurrentVersion(), 2);
  EXPECT_THAT(anchor->OwnerKeys(), ElementsAre("cred-bob", "cred-alice"));
  EXPECT_EQ(anchor->File()->Genesis, genesis);
}

TEST(TrustFileWriteTest, WritesNullMembersAsNull) {
  TempDir dir;
  SignedStatementDto dto;
  dto.Statement = "s";
  dto.Signature = std::nullopt;
  IdentityDirectoryWriter writer(dir.Path());
  writer.WriteTrust("ab", std::vector<SignedStatementDto>{dto}, std::vector<std::string>{});
  writer.Commit();
  EXPECT_EQ(TempDir::Read(dir / "trust.json"),
            R"({"genesis":"ab","chain":[{"statement":"s","credential_id":"","authenticator_data":"",)"
            R"("client_data_json":"","signature":null}],"controllers":[]})");
}

}  // namespace
}  // namespace dravin
