/*
 * Renders a signed statement as text and copies one from its transfer form.
 */
#include "dravin/identity/signed_statement.hpp"

namespace dravin {
namespace {

// A missing value and the text "null" look alike here.
std::string Show(const std::optional<std::string>& value) { return value ? *value : std::string("null"); }

}  // namespace

std::string SignedStatement::ToString() const {
  return "SignedStatement { Statement = " + Show(Statement) + ", CredentialId = " + Show(CredentialId) +
         ", AuthenticatorData = " + Show(AuthenticatorData) + ", ClientDataJson = " + Show(ClientDataJson) +
         ", Signature = " + Show(Signature) + " }";
}

SignedStatement StatementMapping::ToSignedStatement(const SignedStatementDto& dto) {
  // Initialised by position: the order must follow the struct's declaration, and as the members
  // share one type, a swap would still compile.
  return SignedStatement{dto.Statement, dto.CredentialId, dto.AuthenticatorData, dto.ClientDataJson, dto.Signature};
}

}  // namespace dravin
