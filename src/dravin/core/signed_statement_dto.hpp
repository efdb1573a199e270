#pragma once
// The file and wire form of one signed operator-set statement. A member
// given as JSON null is none; a fresh record, and so a left-out member,
// holds the empty text. Either way such a statement does not verify.

#include <optional>
#include <string>
#include <tuple>

#include "dravin/core/json/json_mapping.hpp"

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

  // The same members in the trust file (nulls written) and in the panel's
  // agent list (nulls left out).
  static constexpr auto JsonMembers = std::make_tuple(
      json::Member("statement", &SignedStatementDto::Statement),
      json::Member("credential_id", &SignedStatementDto::CredentialId),
      json::Member("authenticator_data", &SignedStatementDto::AuthenticatorData),
      json::Member("client_data_json", &SignedStatementDto::ClientDataJson),
      json::Member("signature", &SignedStatementDto::Signature));
};

}  // namespace dravin
