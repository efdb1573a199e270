#pragma once
// Pins operator trust at enrollment: the trust.json that the node loads at
// start-up and later rewrites itself when the panel sends a newer set.

#include <span>
#include <string>
#include <string_view>

#include "dravin/core/signed_statement_dto.hpp"

namespace dravin {

// trust.json's content: the genesis fingerprint exactly as given, copies of
// the chain and of the controller ids in their order, in the trust file's
// compact form with nulls written. The identity directory writer stores it
// beside the node's keys.
std::string TrustFileText(std::string_view genesis, std::span<const SignedStatementDto> chain,
                          std::span<const std::string> controllers);

}  // namespace dravin
