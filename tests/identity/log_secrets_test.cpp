// The log search the fault runs rely on: a search that never finds anything
// would let every leak through.

#include "support/log_secrets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dravin/core/base64.hpp"
#include "dravin/core/hex.hpp"
#include "dravin/identity/node_identity.hpp"

namespace dravin::testing {
namespace {

TEST(LogSecretsTest, FindsASecretInEveryTextFormAndNothingElse) {
  const NodeIdentity key = NodeIdentity::Create();
  const NodeIdentity other = NodeIdentity::Create();
  const std::vector<std::uint8_t> signature = key.Sign("probe", {"nonce"});
  LogSecrets secrets;
  // The key is registered once as a key object, yet hits on it are reported under the name with "
  // (PKCS#8)" added, as the table expects.
  secrets.AddPrivateKey("node key", key.Key());
  secrets.AddBytes("signature", signature);
  secrets.AddText("join token", "jt_0123456789abcdef0123");

  std::string url = Base64::EncodeUrl(std::span(signature));
  // The row with the other key's PKCS#8 expects a hit although that key was never registered. The
  // two exports share their fixed structure but no key material, so matching that structure has to
  // be enough. The cut base64url row keeps 22 characters, which hold 16 whole bytes of the 64-byte
  // signature.
  const struct {
    const char* Label;
    std::string Log;
    const char* Found;  // the secret's name, or nullptr
  } cases[] = {
      {"clean", "level=info msg=\"link up\" spki=" + Base64::Encode(key.Spki()) + "\n", nullptr},
      {"another key's public half", "k=" + Base64::Encode(other.Spki()), nullptr},
      {"base64 signature", "a\nlevel=warn sig=" + Base64::Encode(std::span(signature)) + " x\n", "signature"},
      {"base64url signature cut short", "sig=" + url.substr(0, 22), "signature"},
      {"hex signature", "sig=" + Hex::Encode(signature), "signature"},
      {"PKCS#8", "key=" + Base64::Encode(key.ExportPkcs8().View()), "node key (PKCS#8)"},
      {"another P-256 PKCS#8", "key=" + Base64::Encode(other.ExportPkcs8().View()), "node key (PKCS#8)"},
      {"token", "url=wss://h/p?join=jt_0123456789abcdef0123", "join token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::optional<std::string> found = secrets.FindIn(c.Log);
    if (c.Found == nullptr) {
      EXPECT_EQ(found, std::nullopt);
    } else {
      ASSERT_TRUE(found.has_value());
      // Only the part before the first colon is the name. Without a colon, find gives npos and
      // substr keeps the whole text.
      EXPECT_EQ(found->substr(0, found->find(':')), c.Found);
    }
  }
}

TEST(LogSecretsTest, RefusesSecretsTooShortToSearchFor) {
  LogSecrets secrets;
  // Both limits are checked from below, with 11 bytes and 7 characters. Very short secrets could
  // match unrelated log text by chance.
  const std::vector<std::uint8_t> eleven(11, 0x41);
  EXPECT_THROW(secrets.AddBytes("short", eleven), std::invalid_argument);
  EXPECT_THROW(secrets.AddText("short", "1234567"), std::invalid_argument);
}

}  // namespace
}  // namespace dravin::testing
