// Operator trust: the statement parser (the text every operator set is
// read from) and the verification of a whole chain, as it arrives in an
// agent list or sits in trust.json: a JSON array of signed statements. The
// first byte picks the statement parser on the rest, or the chain checked
// against the hash of its own first statement (so that the pin holds and
// the signatures are what is checked), or against a pin the input gives.

#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_mapping.hpp"
#include "dravin/core/signed_statement_dto.hpp"
#include "dravin/identity/operator_trust.hpp"
#include "dravin/identity/signed_statement.hpp"
#include "fuzz_input.hpp"

using namespace varnel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t mode = input.Byte();
  if (mode % 3 == 0) {
    const std::optional<dravin::OperatorSet> set = dravin::OperatorTrust::ParseStatement(AsText(input.Rest()));
    if (set) Require(set->Version >= 1 && !set->Keys.empty());
    return 0;
  }
  std::string pin;
  if (mode % 3 == 2) pin = std::string(AsText(input.Sized()));
  std::vector<dravin::SignedStatementDto> dtos;
  try {
    dtos = dravin::json::Read<std::vector<dravin::SignedStatementDto>>(input.Rest());
  } catch (const dravin::JsonException&) {
    return 0;
  }
  std::vector<dravin::SignedStatement> chain;
  chain.reserve(dtos.size());
  for (const auto& dto : dtos) chain.push_back(dravin::StatementMapping::ToSignedStatement(dto));
  if (mode % 3 == 1) {
    if (chain.empty() || !chain.front().Statement) return 0;
    pin = dravin::OperatorTrust::StatementHash(*chain.front().Statement);
  }
  const std::optional<dravin::OperatorSet> last = dravin::OperatorTrust::VerifyChain(pin, chain);
  if (last) {
    // What verifies is the last statement's own set.
    Require(!chain.empty() && chain.back().Statement.has_value());
    const std::optional<dravin::OperatorSet> own = dravin::OperatorTrust::ParseStatement(*chain.back().Statement);
    Require(own.has_value() && own->Version == last->Version && own->Previous == last->Previous);
  }
  return 0;
}
