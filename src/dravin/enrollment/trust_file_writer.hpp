#pragma once
// Pins operator trust at enrollment: the trust.json that the node loads at
// start-up and later rewrites itself when the panel sends a newer set.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "dravin/core/signed_statement_dto.hpp"

namespace dravin {

// Writes trust.json into `directory` (created 0700 when missing, with any
// missing ancestor) atomically and durably: the genesis fingerprint exactly
// as given, copies of the chain and of the controller ids in their order,
// in the trust file's compact form with nulls written. File system
// failures, a failed sync included, reach the caller.
void WriteTrustFile(const std::filesystem::path& directory, std::string_view genesis,
                    std::span<const SignedStatementDto> chain, std::span<const std::string> controllers);

// The content WriteTrustFile writes, for a writer that stores it itself.
std::string TrustFileText(std::string_view genesis, std::span<const SignedStatementDto> chain,
                          std::span<const std::string> controllers);

}  // namespace dravin
