/*
 * Builds the text a server signs for a context and payload, and checks a signature against that
 * same text. Both sides must build it through SignedText, since one differing byte makes
 * verification fail.
 */
#include "dravin/identity/server_signature.hpp"

#include "dravin/core/base64.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/ecdsa_signature.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/signing_texts.hpp"

namespace dravin {

std::string ServerSignature::SignedText(std::string_view context, std::span<const std::uint8_t> payload) {
  const std::string encoded = Base64::Encode(payload);
  return NodeIdentity::FormatTag(SigningTexts::PurposeServer, {context, encoded});
}

bool ServerSignature::Verify(std::span<const std::uint8_t> serverSpki, std::string_view context,
                             std::span<const std::uint8_t> payload, std::span<const std::uint8_t> signature) noexcept {
  try {
    return EcdsaSignature::VerifyP1363(serverSpki, Crypto::AsBytes(SignedText(context, payload)), signature);
  } catch (...) {
    // Building the text can throw, for instance when memory runs out, and an exception leaving a
    // noexcept function would end the process.
    return false;
  }
}

}  // namespace dravin
