/*
 * Resolves a parameter list in two passes that share one error list. The first walks the declared
 * specs and stores a default or the result of TryResolve; the second looks for given names that no
 * spec has. The outcome is decided after both, so a caller sees all the errors at once.
 */
#include "varnel/protocol/param_resolution.hpp"

namespace varnel {

namespace {
constexpr std::string_view kNotAParameter = "is not a parameter of this kind";
}  // namespace

ParamResolution ParamResolution::Resolve(const ParamList& params, const boost::json::object* given) {
  boost::json::object values;
  values.reserve(params.size());
  ErrorMap errors;
  for (const auto& spec : params) {
    const std::string& name = spec->Name();
    // A JSON null counts as given: it goes to TryResolve, not to the default.
    const boost::json::value* value = given ? given->if_contains(name) : nullptr;
    if (!value) {
      // Defaults skip TryResolve, so limits are checked on given values only.
      values[name] = spec->DefaultValue();
      continue;
    }
    boost::json::value resolved;
    std::string error;
    if (spec->TryResolve(*value, resolved, error)) {
      values[name] = std::move(resolved);
    } else {
      errors.emplace_back(name, std::move(error));
    }
  }
  if (given) {
    for (const auto& member : *given) {
      const std::string_view name(member.key().data(), member.key().size());
      bool declared = false;
      for (const auto& spec : params) {
        if (spec->Name() == name) {
          declared = true;
          break;
        }
      }
      if (!declared) errors.emplace_back(std::string(name), std::string(kNotAParameter));
    }
  }
  // One error withholds the whole map, including the values that did resolve.
  if (!errors.empty()) return ParamResolution(std::nullopt, std::move(errors));
  return ParamResolution(ParamValues(std::move(values)), {});
}

const std::string* ParamResolution::ErrorFor(std::string_view name) const noexcept {
  for (const auto& [key, text] : errors_) {
    if (key == name) return &text;
  }
  return nullptr;
}

}  // namespace varnel
