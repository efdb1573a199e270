#pragma once
// Resolution of a params map against a kind's parameter list: each given
// value validated and normalised, each missing one defaulted, undeclared
// names refused. Bad input never throws; it only fills the errors.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnel/protocol/param_specs.hpp"

namespace varnel {

class ParamResolution {
 public:
  // Parameter name to error text, declared parameters first in declaration
  // order, then undeclared names in the order of the given map.
  using ErrorMap = std::vector<std::pair<std::string, std::string>>;

  // `given` may be null: every parameter then takes its default.
  static ParamResolution Resolve(const ParamList& params, const boost::json::object* given);
  static ParamResolution Resolve(const ParamList& params, const std::optional<boost::json::object>& given) {
    return Resolve(params, given ? &*given : nullptr);
  }

  // The complete values; none when there is at least one error.
  const std::optional<ParamValues>& Values() const noexcept { return values_; }
  const ErrorMap& Errors() const noexcept { return errors_; }
  bool IsValid() const noexcept { return errors_.empty(); }

  // The error text under `name`, or null.
  const std::string* ErrorFor(std::string_view name) const noexcept;

 private:
  ParamResolution(std::optional<ParamValues> values, ErrorMap errors)
      : values_(std::move(values)), errors_(std::move(errors)) {}

  std::optional<ParamValues> values_;
  ErrorMap errors_;
};

}  // namespace varnel
