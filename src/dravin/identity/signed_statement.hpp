#pragma once
// One signed operator-set statement as verification sees it: the statement
// text and the passkey assertion over it. A field without a value (a null in
// the document it came from) makes the statement fail verification.

#include <optional>
#include <ostream>
#include <string>

#include "dravin/core/signed_statement_dto.hpp"

namespace dravin {

struct SignedStatement {
  std::optional<std::string> Statement;
  std::optional<std::string> CredentialId;
  // base64url texts of the WebAuthn assertion.
  std::optional<std::string> AuthenticatorData;
  std::optional<std::string> ClientDataJson;
  std::optional<std::string> Signature;

  std::string ToString() const;
  friend bool operator==(const SignedStatement&, const SignedStatement&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const SignedStatement& s) { return out << s.ToString(); }

struct StatementMapping {
  // Field by field.
  static SignedStatement ToSignedStatement(const SignedStatementDto& dto);
};

}  // namespace dravin
