// The passkey (WebAuthn) assertion check behind every operator-set
// signature: authenticator data, client data JSON and the DER signature,
// checked against a public key, relying party and challenge. Every field
// comes from the input, each led by its 16-bit length, in the order: public
// key (DER SubjectPublicKeyInfo), authenticator data, client data,
// signature, relying party id, challenge; then one byte of flags (bit 0:
// user verification required, bit 1: the origin test accepts any origin).

#include <string>

#include "dravin/identity/passkey_assertion.hpp"
#include "fuzz_input.hpp"

using namespace varnel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const auto spki = input.Sized();
  const auto authenticatorData = input.Sized();
  const auto clientData = input.Sized();
  const auto signature = input.Sized();
  const std::string rpId(AsText(input.Sized()));
  const auto challenge = input.Sized();
  const std::uint8_t flags = input.Byte();
  const bool anyOrigin = (flags & 2) != 0;
  const dravin::OriginTest originTest = [anyOrigin](std::string_view origin) {
    return anyOrigin || origin == "https://panel.example";
  };

  const std::optional<std::uint32_t> counter =
      dravin::PasskeyAssertion::Verify(spki, authenticatorData, clientData, signature, rpId, challenge, originTest,
                                       (flags & 1) != 0);
  if (counter) {
    Require(authenticatorData.size() >= dravin::PasskeyAssertion::MinAuthenticatorDataSize);
    Require((authenticatorData[32] & dravin::PasskeyAssertion::FlagUserPresent) != 0);
    if ((flags & 1) != 0) Require((authenticatorData[32] & dravin::PasskeyAssertion::FlagUserVerified) != 0);
    Require(dravin::PasskeyAssertion::CheckClientData(clientData, dravin::PasskeyAssertion::TypeGet, challenge,
                                                      originTest));
  }
  return 0;
}
