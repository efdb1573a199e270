#include "dravin/enrollment/enrollment_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravin/core/base64.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_reader.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/signing_texts.hpp"
#include "support/passkey_builder.hpp"

namespace dravin {
namespace {

using testing::OperatorChainBuilder;
using testing::TestPasskey;

// The bodies contain the join token and come as SecretBytes. The size is passed because the bytes
// are not treated as zero-terminated.
std::string Text(const SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}

TEST(EnrollmentMessagesTest, JoinBodyHasItsMembersInOrderAndMetaAsGiven) {
  JoinRequest request;
  request.JoinToken = "tok\"1";
  request.Name = "n\xC3\xBC";
  request.Pubkey = "PK";
  request.TlsSpki = "TS";
  request.TlsPubkey = "TP";
  request.Proof = "PR";
  request.NodeVersion = "1.2.3";
  EXPECT_EQ(Text(EnrollmentMessages::JoinBody(request)),
            R"({"join_token":"tok\"1","name":"n\u00FC","pubkey":"PK","tls_spki":"TS","tls_pubkey":"TP",)"
            R"("proof":"PR","node_version":"1.2.3","meta":null})");
  // "b" before "a" shows that the operator's member order is kept, not sorted.
  request.Meta = json::Parse(R"({"b": [1, 2.5], "a": {"x": null}})");
  EXPECT_THAT(Text(EnrollmentMessages::JoinBody(request)),
              ::testing::EndsWith(R"("node_version":"1.2.3","meta":{"b":[1,2.5],"a":{"x":null}}})"));
  EXPECT_EQ(Text(EnrollmentMessages::TrustBody("t")), R"({"join_token":"t"})");
  // Never repaired: a changed token would not match the proof over it.
  for (std::string* text : {&request.JoinToken, &request.Name, &request.NodeVersion}) {
    // Each text is restored after its turn, so exactly one is invalid at a time. FF cannot occur
    // in UTF-8 at all; the lone C3 below is a sequence cut short.
    const std::string kept = *text;
    *text = "bad\xFF";
    EXPECT_THROW(EnrollmentMessages::JoinBody(request), ArgumentException);
    *text = kept;
  }
  EXPECT_THROW(EnrollmentMessages::TrustBody("\xC3"), ArgumentException);
}

// The proof is tied to its purpose, to the token and to the key. Changing the purpose or the token
// in turn must make verification fail.
TEST(EnrollmentMessagesTest, ProofSignsTheTokenHashAndThePublicKeyForEnrollment) {
  const NodeIdentity key = NodeIdentity::Create();
  const std::string pubkey = Base64::Encode(key.Spki());
  const auto proof = EnrollmentMessages::SignProof(key, "join-secret", pubkey);
  EXPECT_EQ(proof.size(), 64u);
  const std::string hash = Crypto::Sha256Hex("join-secret");
  EXPECT_TRUE(NodeIdentity::Verify(key.Spki(), SigningTexts::PurposeEnroll, {hash, pubkey}, proof));
  EXPECT_FALSE(NodeIdentity::Verify(key.Spki(), SigningTexts::PurposeAuth, {hash, pubkey}, proof));
  EXPECT_FALSE(NodeIdentity::Verify(key.Spki(), SigningTexts::PurposeEnroll, {Crypto::Sha256Hex("other"), pubkey},
                                    proof));
}

TEST(EnrollmentMessagesTest, JoinRefusalTakesTextCodeAndDetailFromAnObjectOnly) {
  struct Case {
    unsigned Status;
    const char* Body;
    const char* Code;
    const char* Message;
  };
  for (const Case& c : {
           Case{403, R"({"code":"dravin_join_token_expired","detail":"the token expired"})",
                "dravin_join_token_expired", "403: the token expired"},
           Case{500, "boom", "dravin_internal", "500: boom"},
           Case{400, R"({"code":7,"detail":"bad"})", "dravin_internal", "400: bad"},
           Case{409, R"({"code":"some_new_code"})", "some_new_code", R"(409: {"code":"some_new_code"})"},
           Case{401, R"({"detail":["x"],"code":null})", "dravin_internal", R"(401: {"detail":["x"],"code":null})"},
           Case{502, R"(["code","x"])", "dravin_internal", R"(502: ["code","x"])"},
           Case{302, "", "dravin_internal", "302: "},
       }) {
    SCOPED_TRACE(c.Body);
    const DravinError error = EnrollmentMessages::JoinRefusal(c.Status, c.Body, "join-secret-1");
    EXPECT_EQ(error.Code.Value(), c.Code);
    EXPECT_EQ(error.Message, c.Message);
  }
}

TEST(EnrollmentMessagesTest, JoinRefusalNeverCarriesTheJoinToken) {
  // As typed, and as the request's JSON wrote it.
  const std::string token = "s\"3\xC3\xBC\\";
  const std::string written = R"(s\"3\u00FC\\)";
  struct Case {
    std::string Body;
    const char* Code;
    const char* Message;
  };
  const std::vector<Case> cases{
      {"echo: " + token + " and " + written + "!", "dravin_internal", "500: echo: <join token> and <join token>!"},
      {R"({"code":"x_)" + written + R"(","detail":"got )" + written + R"("})", "x_<join token>",
       "500: got <join token>"},
      {R"({"detail":"{\"join_token\":\")" + std::string(R"(s\\\"3\\u00FC\\\\)") + R"(\"}"})",
       "dravin_internal", R"(500: {"join_token":"<join token>"})"},
      {token + token, "dravin_internal", "500: <join token><join token>"},
      {"s\"3", "dravin_internal", "500: s\"3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    const DravinError error = EnrollmentMessages::JoinRefusal(500, c.Body, token);
    EXPECT_EQ(error.Code.Value(), c.Code);
    EXPECT_EQ(error.Message, c.Message);
  }
  EXPECT_EQ(EnrollmentMessages::JoinRefusal(500, "a", "").Message, "500: a");
}

TEST(EnrollmentMessagesTest, JoinAnswerNeedsNodeIdAndStatusAsTexts) {
  const auto ok = EnrollmentMessages::ReadJoinAnswer(R"({"status":"weird","node_id":"prb-1","more":[]})");
  ASSERT_TRUE(ok.IsSuccess());
  EXPECT_EQ(ok.Value.NodeId, "prb-1");
  EXPECT_EQ(ok.Value.Status, "weird");
  for (const char* body : {R"({"node_id":"prb-1"})", R"({"status":"active"})", R"({"node_id":1,"status":"a"})",
                           R"({"node_id":"p","status":null})", "[]", "null", "not json", "", R"({"node_id":"","status":"a"})",
                           R"({"node_id":"prb\t1","status":"a"})", R"({"node_id":"prb\u007F","status":"a"})",
                           R"({"node_id":"prb\u0085","status":"a"})", R"({"node_id":"\u0000","status":"a"})"}) {
    SCOPED_TRACE(body);
    const auto failed = EnrollmentMessages::ReadJoinAnswer(body);
    ASSERT_FALSE(failed.IsSuccess());
    EXPECT_EQ(failed.Error->Code, ErrorCode::Internal);
  }
  // Beyond the control characters a node id is the panel's to choose.
  const auto wide = EnrollmentMessages::ReadJoinAnswer(R"({"node_id":"prb \u00A0\u00FC","status":"a\n"})");
  ASSERT_TRUE(wide.IsSuccess());
  EXPECT_EQ(wide.Value.NodeId, "prb \xC2\xA0\xC3\xBC");
  EXPECT_EQ(wide.Value.Status, "a\n");
}

// Holds a chain of two entries signed by alice, the second adding bob. Owners are looked up in the
// set this chain ends with, so bob counts although the genesis entry does not list him.
class TrustAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chain.Add({.Keys = {&alice}, .Signer = &alice});
    chain.Add({.Keys = {&alice, &bob}, .Signer = &alice});
  }

  // Serialises the chain through the bundle type itself, so the accepted case checks a full round
  // trip.
  std::string Body() const {
    TrustBundle bundle;
    bundle.Chain = chain.Dtos();
    return json::Write(bundle, json::Nulls::Write);
  }

  // Passes its arguments straight on; it only shortens the calls.
  Result<TrustBundle> Check(unsigned status, const std::string& body, const std::string& genesis,
                            std::vector<std::string> controllers) const {
    return EnrollmentMessages::CheckTrustAnswer(status, body, genesis, controllers);
  }

  TestPasskey alice{"cred-alice"};
  TestPasskey bob{"cred-bob"};
  OperatorChainBuilder chain;
};

TEST_F(TrustAnswerTest, GivesTheBundleAsReceivedWhenChainAndOwnersCheckOut) {
  const auto result = Check(200, Body(), chain.GenesisHash(), {"cred-bob", "cred-alice"});
  ASSERT_TRUE(result.IsSuccess()) << result.Error->ToString();
  // The entries must come back equal to those sent, because later checks depend on the signed
  // content being unchanged.
  EXPECT_EQ(result.Value.Chain, chain.Dtos());
}

// Each case departs from the accepted one in the status, the body, the fingerprint or the owners,
// and must give both the exact code and the exact text.
TEST_F(TrustAnswerTest, RefusesWithTheFixedTexts) {
  const std::string genesis = chain.GenesisHash();
  const std::string refuse = "refusing to enroll: ";
  const std::string mismatch =
      refuse +
      "the panel's operator set does not match the pinned genesis fingerprint (wrong panel, or the panel was "
      "tampered with)";
  struct Case {
    unsigned Status;
    std::string Body;
    std::string Genesis;
    std::vector<std::string> Controllers;
    ErrorCode Code;
    std::string Message;
  };
  // The 401 comes with a valid body, so the status alone decides. An empty, missing or null chain
  // and a null body all mean that no trust root is set up. The two mismatches use a well-sized but
  // wrong hash and the hash of the last entry. Owner ids are compared with regard to case, so
  // CRED-ALICE is unknown.
  const std::vector<Case> cases{
      {401, Body(), genesis, {"cred-alice"}, ErrorCode::JoinTokenInvalid,
       "401: the panel would not give the trust chain"},
      {200, R"({"chain":[]})", genesis, {"cred-alice"}, ErrorCode::ProofInvalid,
       refuse + "the panel has no operator trust root set up"},
      {200, "{}", genesis, {"cred-alice"}, ErrorCode::ProofInvalid, refuse + "the panel has no operator trust root set up"},
      {200, R"({"chain":null})", genesis, {"cred-alice"}, ErrorCode::ProofInvalid,
       refuse + "the panel has no operator trust root set up"},
      {200, "null", genesis, {"cred-alice"}, ErrorCode::ProofInvalid, refuse + "the panel has no operator trust root set up"},
      {200, Body(), std::string(64, '0'), {"cred-alice"}, ErrorCode::ProofInvalid, mismatch},
      {200, Body(), chain.LastHash(), {"cred-alice"}, ErrorCode::ProofInvalid, mismatch},
      {200, Body(), genesis, {"cred-alice", "cred-carol"}, ErrorCode::ProofInvalid,
       refuse + "an owner passkey in the install command is not in the operator set"},
      {200, Body(), genesis, {"CRED-ALICE"}, ErrorCode::ProofInvalid,
       refuse + "an owner passkey in the install command is not in the operator set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Message);
    const auto result = Check(c.Status, c.Body, c.Genesis, c.Controllers);
    ASSERT_FALSE(result.IsSuccess());
    EXPECT_EQ(result.Error->Code, c.Code);
    EXPECT_EQ(result.Error->Message, c.Message);
  }
  // A body that does not parse is an internal error, kept apart from ProofInvalid, which is for
  // answers that were read and then refused.
  const auto notJson = Check(200, "<html>", genesis, {"cred-alice"});
  ASSERT_FALSE(notJson.IsSuccess());
  EXPECT_EQ(notJson.Error->Code, ErrorCode::Internal);
}

}  // namespace
}  // namespace dravin
