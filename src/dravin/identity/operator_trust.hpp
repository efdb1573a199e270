#pragma once
// Operator-set statements: their text, their hash and the chain rules. A
// node pins the hash of the first statement (the genesis) and from then on
// accepts only chains that start there, where every statement is signed by a
// passkey of the one before. Bad input gives none or false, never an
// exception.
//
// Statement text, lines separated by a single line feed, no trailing one:
//   varnel-opset-v1
//   version=<decimal digits, at least 1>
//   prev=<hash of the previous statement, "0" exactly for version 1>
//   rp=<relying party id>
//   origins=<origin>,<origin>,...
//   key=<credential id>:<base64 SubjectPublicKeyInfo>      (one or more)
//   server=<base64 SubjectPublicKeyInfo>                   (zero or more, after the keys)

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dravin/identity/operator_set.hpp"
#include "dravin/identity/signed_statement.hpp"

namespace dravin {

struct OperatorTrust {
  static constexpr std::string_view Header = "varnel-opset-v1";
  static constexpr std::string_view VersionKey = "version";
  static constexpr std::string_view PrevKey = "prev";
  static constexpr std::string_view RpKey = "rp";
  static constexpr std::string_view OriginsKey = "origins";
  static constexpr std::string_view KeyKey = "key";
  static constexpr std::string_view ServerKey = "server";
  static constexpr std::string_view GenesisPrevious = "0";

  // The set a statement text describes; none when it breaks any rule.
  static std::optional<OperatorSet> ParseStatement(std::string_view statement);

  // SHA-256 of the statement text as 64 lower-case hexadecimal digits.
  static std::string StatementHash(std::string_view statement);

  // The last statement's set when the whole chain verifies from the pinned
  // genesis hash (compared without regard to case), else none.
  static std::optional<OperatorSet> VerifyChain(std::string_view genesisHash,
                                                std::span<const SignedStatement> statements);

  // Whether the statement carries a valid passkey assertion, with user
  // verification, by the signer set's key of the statement's credential id.
  static bool VerifySignedBy(const SignedStatement& statement, const OperatorSet& signer);
};

}  // namespace dravin
