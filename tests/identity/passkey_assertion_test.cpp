/*
 * Builds assertions with a test passkey, changes one part at a time and checks whether
 * PasskeyAssertion::Verify returns the signature counter or nothing. The fixture holds the key,
 * the expected challenge and the origin test, and Options() gives the valid starting point for a
 * case. testing::BuildAssertion turns those options into authenticator data, client data JSON and
 * a signature, which the fixture's Verify() passes on together with its own expectations. The
 * client data rules are also tested directly through CheckClientData, with JSON written by hand
 * and no signature.
 */
#include "dravin/identity/passkey_assertion.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dravin/core/base64.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/ecdsa_signature.hpp"
#include "support/passkey_builder.hpp"

namespace dravin {
namespace {

using testing::AssertionBytes;
using testing::AssertionOptions;
using testing::TestPasskey;
using Bytes = std::vector<std::uint8_t>;

Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }

class PasskeyAssertionTest : public ::testing::Test {
 protected:
  const TestPasskey passkey{"cred-1"};
  // The expected challenge is the SHA-256 of a statement, so it has 32 bytes. The lambda copies
  // the hash into a vector, the type that the options and the checks share.
  const Bytes challenge = [] {
    const auto hash = Crypto::Sha256(std::string_view("the statement"));
    return Bytes(hash.begin(), hash.end());
  }();
  // An exact comparison: an origin that differs from the listed one in letter case alone is
  // refused.
  const OriginTest listed = [](std::string_view origin) { return origin == testing::kTestOrigin; };

  // Sets the challenge alone. The other defaults of AssertionOptions must already make a valid
  // assertion, or the refusals below would prove nothing.
  AssertionOptions Options() const {
    AssertionOptions options;
    options.Challenge = challenge;
    return options;
  }
  // An empty result means refusal. User verification is required unless a case turns it off.
  std::optional<std::uint32_t> Verify(const AssertionBytes& a, bool userVerification = true) const {
    return PasskeyAssertion::Verify(passkey.Spki(), a.AuthenticatorData, a.ClientDataJson, a.Signature,
                                    testing::kTestRpId, challenge, listed, userVerification);
  }
};

TEST_F(PasskeyAssertionTest, AValidAssertionGivesTheSignatureCounter) {
  AssertionOptions options = Options();
  // Four different bytes make a wrong byte order visible: read in reverse, the counter would be
  // 0x04030201.
  options.SignCount = 0x01020304;
  options.Extension = {0xA1, 0x01, 0x02};  // extensions after the fixed part are ignored
  EXPECT_EQ(Verify(testing::BuildAssertion(passkey, options)), 0x01020304u);
}

TEST_F(PasskeyAssertionTest, EachCheckRefusesOnItsOwn) {
  // The defaults describe the usual case, a change that must be refused while user verification is
  // required.
  struct Case {
    const char* name;
    std::function<void(AssertionOptions&)> change;
    bool userVerification = true;
    bool valid = false;
  };
  // The first two cases have the same flags and differ only in whether verification is required,
  // which decides the result. The third shows that presence is needed even when verification is
  // not. The "+" replaces the first character, so the length of the challenge text stays right,
  // while a trailing "=" is accepted.
  const Case cases[] = {
      {"user not verified", [](AssertionOptions& o) { o.Flags = PasskeyAssertion::FlagUserPresent; }},
      {"user not verified, not required", [](AssertionOptions& o) { o.Flags = PasskeyAssertion::FlagUserPresent; },
       false, true},
      {"user not present", [](AssertionOptions& o) { o.Flags = PasskeyAssertion::FlagUserVerified; }, false},
      {"type webauthn.create", [](AssertionOptions& o) { o.Type = "webauthn.create"; }},
      {"origin not listed", [](AssertionOptions& o) { o.Origin = "https://evil.example"; }},
      {"origin in other case", [](AssertionOptions& o) { o.Origin = "https://PANEL.example"; }},
      {"other relying party", [](AssertionOptions& o) { o.RpId = "other.example"; }},
      {"challenge of another text",
       [](AssertionOptions& o) {
         // This hash is as long as the expected one, so a comparison of lengths alone would not
         // refuse it.
         const auto other = Crypto::Sha256(std::string_view("another statement"));
         o.Challenge.assign(other.begin(), other.end());
       }},
      {"challenge cut short", [](AssertionOptions& o) { o.Challenge.pop_back(); }},
      {"challenge with a character outside base64url",
       [](AssertionOptions& o) { o.ChallengeText = "+" + Base64::EncodeUrl(o.Challenge).substr(1); }},
      {"padded base64url challenge", [](AssertionOptions& o) { o.ChallengeText = Base64::EncodeUrl(o.Challenge) + "="; },
       true, true},
      {"signature over other data", [](AssertionOptions& o) { o.CorruptSignature = true; }},
  };
  for (const auto& c : cases) {
    // Fresh options for each case keep the changes from adding up.
    AssertionOptions options = Options();
    c.change(options);
    // The assertion is built after the change, from the altered options. Only the presence of a
    // counter is compared, so its value does not matter here.
    EXPECT_EQ(Verify(testing::BuildAssertion(passkey, options), c.userVerification).has_value(), c.valid) << c.name;
  }
}

// These parts are damaged after the assertion is built. An exception from Verify would fail the
// test, so no separate check for throwing is needed.
TEST_F(PasskeyAssertionTest, MalformedPartsAreRefusedWithoutThrowing) {
  const AssertionBytes good = testing::BuildAssertion(passkey, Options());
  // Stops the test if the untouched assertion fails, since each refusal below is measured against
  // it.
  ASSERT_TRUE(Verify(good));

  AssertionBytes shortData = good;
  // WebAuthn's fixed part has 37 bytes: 32 of relying party hash, 1 of flags and 4 of counter.
  // With 36, the last counter byte is missing.
  shortData.AuthenticatorData.resize(36);
  EXPECT_FALSE(Verify(shortData));

  // The signature must be DER; the same signature in the fixed form fails.
  AssertionBytes fixedForm = good;
  // Each of the two signature numbers is written with 32 bytes, 64 in all, without the DER
  // framing.
  fixedForm.Signature = EcdsaSignature::DerToP1363(good.Signature, 32);
  EXPECT_FALSE(Verify(fixedForm));
  AssertionBytes noSignature = good;
  noSignature.Signature.clear();
  EXPECT_FALSE(Verify(noSignature));

  const TestPasskey other("cred-2");
  // A well-formed key that did not sign, no key, and a DER sequence that announces 3 bytes but
  // holds one.
  for (const Bytes& spki : {Bytes(other.Spki().begin(), other.Spki().end()), Bytes{}, Bytes{0x30, 0x03, 0x01}}) {
    EXPECT_FALSE(PasskeyAssertion::Verify(spki, good.AuthenticatorData, good.ClientDataJson, good.Signature,
                                          testing::kTestRpId, challenge, listed, true));
  }
  // Every other argument is valid, so the refusal can come only from the empty origin test.
  EXPECT_FALSE(PasskeyAssertion::Verify(passkey.Spki(), good.AuthenticatorData, good.ClientDataJson, good.Signature,
                                        testing::kTestRpId, challenge, OriginTest(), true))
      << "no origin test accepts nothing";
}

TEST_F(PasskeyAssertionTest, ClientDataRules) {
  // Base64url has no characters that JSON must escape, so the text can be joined into the literals
  // as it is.
  const std::string c = Base64::EncodeUrl(challenge);
  const std::string o = testing::kTestOrigin;
  struct Case {
    const char* name;
    std::string json;
    bool valid;
  };
  // The duplicate case passes because the second "type" replaces the first. The nested case closes
  // all its 70 arrays and is well-formed JSON, so it is refused for its depth and not for its
  // syntax.
  const Case cases[] = {
      {"minimal", R"({"type":"webauthn.get","challenge":")" + c + R"(","origin":")" + o + R"("})", true},
      {"other members ignored",
       R"({"x":[1,{"y":null}],"type":"webauthn.get","challenge":")" + c + R"(","origin":")" + o +
           R"(","crossOrigin":true})",
       true},
      {"later duplicate wins",
       R"({"type":"webauthn.create","type":"webauthn.get","challenge":")" + c + R"(","origin":")" + o + R"("})",
       true},
      {"not JSON", "type=webauthn.get", false},
      {"truncated", R"({"type":"webauthn.get","challenge":")" + c, false},
      {"array root", R"([{"type":"webauthn.get"}])", false},
      {"string root", R"("webauthn.get")", false},
      {"missing type", R"({"challenge":")" + c + R"(","origin":")" + o + R"("})", false},
      {"null type", R"({"type":null,"challenge":")" + c + R"(","origin":")" + o + R"("})", false},
      {"numeric origin", R"({"type":"webauthn.get","challenge":")" + c + R"(","origin":1})", false},
      {"missing origin", R"({"type":"webauthn.get","challenge":")" + c + R"("})", false},
      {"array challenge", R"({"type":"webauthn.get","challenge":[")" + c + R"("],"origin":")" + o + R"("})", false},
      {"missing challenge", R"({"type":"webauthn.get","origin":")" + o + R"("})", false},
      {"trailing comma", R"({"type":"webauthn.get","challenge":")" + c + R"(","origin":")" + o + R"(",})", false},
      {"deeply nested member", R"({"type":"webauthn.get","challenge":")" + c + R"(","origin":")" + o + R"(","x":)" +
                                   std::string(70, '[') + std::string(70, ']') + "}",
       false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(PasskeyAssertion::CheckClientData(Text(k.json), PasskeyAssertion::TypeGet, challenge, listed), k.valid)
        << k.name;
  }
  // The expected type is an argument, so client data that fails as an assertion passes when a
  // creation is expected.
  const std::string create = R"({"type":"webauthn.create","challenge":")" + c + R"(","origin":")" + o + R"("})";
  EXPECT_TRUE(PasskeyAssertion::CheckClientData(Text(create), PasskeyAssertion::TypeCreate, challenge, listed));
}

}  // namespace
}  // namespace dravin
