/*
 * Parses before mapping, so a literal null document yields no bundle, while other documents must
 * map onto TrustBundle.
 */
#include "dravin/enrollment/trust_bundle.hpp"

#include "dravin/core/json/json_reader.hpp"

namespace dravin {

std::optional<TrustBundle> TrustBundleContext::Read(std::string_view text) {
  const boost::json::value document = json::Parse(text);
  if (document.is_null()) return std::nullopt;
  return json::FromValue<TrustBundle>(document);
}

}  // namespace dravin
