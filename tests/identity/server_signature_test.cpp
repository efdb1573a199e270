/*
 * Signs a payload for a context with a fresh NodeIdentity and checks that ServerSignature::Verify
 * accepts it. The signed text is first compared with its written-out form, which pins the format
 * apart from the signature. A table of changed arguments must then be refused.
 */
#include "dravin/identity/server_signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravin/core/base64.hpp"
#include "dravin/identity/ecdsa_signature.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/signing_texts.hpp"

namespace dravin {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ServerSignatureTest, VerifiesWhatAPanelKeySignsForAContext) {
  // A panel signs like any identity, with the server purpose word.
  const NodeIdentity server = NodeIdentity::Create();
  const Bytes payload = {0x30, 0x59, 0x00, 0xFF, 0x10};
  const std::string context = "nonce-123";
  EXPECT_EQ(ServerSignature::SignedText(context, payload), "dravin-1|server|nonce-123|" + Base64::Encode(payload));
  // Sign takes the payload as Base64 text, while Verify takes the raw bytes and must encode them
  // the same way.
  const Bytes signature = server.Sign(SigningTexts::PurposeServer, {context, Base64::Encode(payload)});
  EXPECT_TRUE(ServerSignature::Verify(server.Spki(), context, payload, signature));

  Bytes otherPayload = payload;
  // Flips one bit, 0x10 to 0x11, and keeps the length.
  otherPayload.back() ^= 1;
  const NodeIdentity other = NodeIdentity::Create();
  // The same signature numbers in the other encoding; Verify takes only the fixed form.
  const auto der = EcdsaSignature::P1363ToDer(signature);
  struct Case {
    const char* name;
    Bytes spki;
    std::string context;
    Bytes payload;
    Bytes signature;
  };
  const Bytes spki(server.Spki().begin(), server.Spki().end());
  // The last case has the right key, context and payload, so only the purpose word separates it
  // from the accepted signature.
  const Case refused[] = {
      {"other context", spki, "nonce-124", payload, signature},
      {"other payload", spki, context, otherPayload, signature},
      {"other key", Bytes(other.Spki().begin(), other.Spki().end()), context, payload, signature},
      {"DER form", spki, context, payload, *der},
      {"empty signature", spki, context, payload, {}},
      {"unusable key", {0x01, 0x02}, context, payload, signature},
      {"no key", {}, context, payload, signature},
      {"signed for a node purpose", spki, context, payload,
       server.Sign(SigningTexts::PurposeAuth, {context, Base64::Encode(payload)})},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(ServerSignature::Verify(c.spki, c.context, c.payload, c.signature)) << c.name;
  }
}

}  // namespace
}  // namespace dravin
