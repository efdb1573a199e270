#pragma once
// The file and wire form of one signed operator-set statement. A member
// without a value (JSON null, or left out) is none; a fresh record holds
// empty texts.

#include <optional>
#include <string>

namespace dravin {

struct SignedStatementDto {
  // The statement text.
  std::optional<std::string> Statement = std::string();
  // Credential id of the passkey that signed it.
  std::optional<std::string> CredentialId = std::string();
  // base64url of the WebAuthn authenticator data.
  std::optional<std::string> AuthenticatorData = std::string();
  // base64url of the WebAuthn client data JSON.
  std::optional<std::string> ClientDataJson = std::string();
  // base64url of the DER-encoded ECDSA signature.
  std::optional<std::string> Signature = std::string();

  friend bool operator==(const SignedStatementDto&, const SignedStatementDto&) = default;
};

}  // namespace dravin
