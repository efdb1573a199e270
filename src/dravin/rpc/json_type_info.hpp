#pragma once
// The JSON description of one type: its reader and writer under the null rule
// of the family it belongs to. Routers and sessions take descriptions so that
// a handler's parameter and result types are read and written the way their
// family demands, without the router knowing the family.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "dravin/core/json/json_mapping.hpp"

namespace dravin {

template <class T>
struct JsonTypeInfo {
  // Whether members without a value are left out or written as null.
  json::Nulls NullPolicy = json::Nulls::Omit;

  // Both readers throw JsonException; JSON null reads as the type's default
  // (callers that must tell "none" apart test for null first).
  T Read(std::string_view utf8) const { return json::Read<T>(utf8); }
  T FromValue(const boost::json::value& value) const { return json::FromValue<T>(value); }

  std::string Write(const T& value) const { return json::Write(value, NullPolicy); }
  boost::json::value ToValue(const T& value) const { return json::ToValue(value, NullPolicy); }
};

// The type lookup every mapping offers: the description of T under the
// mapping's null rule, or none when the mapping does not know T. `Context`
// declares `NullPolicy` and the `Knows<T>` predicate.
template <class Context>
struct JsonContext {
  template <class T>
  static std::optional<JsonTypeInfo<T>> GetTypeInfo() {
    if constexpr (Context::template Knows<T>) {
      return JsonTypeInfo<T>{Context::NullPolicy};
    } else {
      return std::nullopt;
    }
  }
};

}  // namespace dravin
