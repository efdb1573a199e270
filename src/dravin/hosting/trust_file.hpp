#pragma once
// The pinned operator trust of an identity directory ("trust.json"): the
// genesis hash fixed at enrollment, the operator-set chain leading from it
// and the credential ids of the node's owner passkeys.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"
#include "dravin/core/signed_statement_dto.hpp"

namespace dravin {

struct TrustFile {
  static constexpr std::string_view FileName = "trust.json";

  // Hash of the genesis statement, 64 hexadecimal digits.
  std::string Genesis;
  // The chain from the genesis to the set in force. A null element reads
  // as a statement with empty texts, which does not verify.
  std::vector<SignedStatementDto> Chain;
  // Credential ids of the owner passkeys, as given at enrollment.
  std::vector<std::string> Controllers;

  static constexpr auto JsonMembers = std::make_tuple(json::Member("genesis", &TrustFile::Genesis),
                                                      json::Member("chain", &TrustFile::Chain),
                                                      json::Member("controllers", &TrustFile::Controllers));

  // The file's form: compact, members in table order, none written as null.
  std::string ToJson() const { return json::Write(*this, json::Nulls::Write); }

  friend bool operator==(const TrustFile&, const TrustFile&) = default;
};

}  // namespace dravin
