#pragma once
// The panel's answer to the trust request: the operator-set chain from the
// genesis onward, which enrollment verifies against the fingerprint the
// operator pinned before it registers anything.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"
#include "dravin/core/signed_statement_dto.hpp"

namespace dravin {

struct TrustBundle {
  // The statements from the genesis onward; a "chain" given as null leaves
  // none, a left-out one the empty list.
  std::optional<std::vector<SignedStatementDto>> Chain = std::vector<SignedStatementDto>();

  static constexpr auto JsonMembers = std::make_tuple(json::Member("chain", &TrustBundle::Chain));

  friend bool operator==(const TrustBundle&, const TrustBundle&) = default;
};

struct TrustBundleContext {
  // Reads the text of a trust answer: exact member names, unknown members
  // ignored. None when the document is null. Fails with JsonException for
  // text that is not JSON or not a bundle.
  static std::optional<TrustBundle> Read(std::string_view text);
};

}  // namespace dravin
