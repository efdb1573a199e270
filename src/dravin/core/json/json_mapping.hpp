#pragma once
// The one JSON mapping engine of the node. A record declares its members once,
// in a table next to its definition:
//
//   struct AuthParams {
//     std::string NodeId;
//     std::optional<std::string> NodeEphemeral;
//     static constexpr auto JsonMembers = std::make_tuple(
//         dravin::json::Member("node_id", &AuthParams::NodeId),
//         dravin::json::Member("node_eph", &AuthParams::NodeEphemeral));
//   };
//
// and the generic reader and writer below apply the table. The table's order
// is the written order. Field forms:
//   bool, integers, double      always written; null refused on read
//   std::string                 always written; null reads as the empty text
//   std::optional<T>            left out (Nulls::Omit) or null (Nulls::Write)
//                               when absent; null on read clears it
//   string identifiers          (see StringId) always written, null when
//                               without text; null refused on read
//   std::vector<T>              array; null reads as empty
//   boost::json::value          any value, kept verbatim (null included)
//   boost::json::object         a map from text to JSON value, insertion order
//   OrderedMap<K, V>            an object with typed keys and values
//   records                     nested object; null reads as the default
// Unknown members are skipped with their whole value, names match exactly,
// a later duplicate wins, missing members keep the constructor's default.

#include <boost/json/value.hpp>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_reader.hpp"
#include "dravin/core/json/json_writer.hpp"

namespace dravin::json {

// One entry of a record's member table.
template <class Record, class Field>
struct MemberSpec {
  std::string_view Name;
  Field Record::*Pointer;
};

template <class Record, class Field>
constexpr MemberSpec<Record, Field> Member(std::string_view name, Field Record::*pointer) {
  return {name, pointer};
}

template <class T>
concept Record = requires { T::JsonMembers; };

// Identifier types carried as text: made from a text, and giving their text
// (none for an identifier without one).
template <class T>
concept StringId = requires(const T& id, std::string text) {
  { T::FromText(std::move(text)) } -> std::same_as<T>;
  { id.Text() } -> std::convertible_to<std::optional<std::string>>;
};

// A map with typed keys that keeps insertion order.
template <class K, class V>
using OrderedMap = std::vector<std::pair<K, V>>;

inline constexpr std::string_view kIdMustBeString = "id must be a string";

// A failure while mapping a value; carries the path of the offending member.
class MappingError : public JsonException {
 public:
  MappingError(std::string base, std::string path)
      : JsonException(path.empty() ? base : base + " (at $" + path + ")"),
        base_(std::move(base)),
        path_(std::move(path)) {}
  const std::string& Base() const noexcept { return base_; }
  const std::string& Path() const noexcept { return path_; }

 private:
  std::string base_;
  std::string path_;
};

namespace detail {

[[noreturn]] inline void Fail(std::string base) { throw MappingError(std::move(base), ""); }

[[noreturn]] inline void Mismatch(std::string_view expected, const boost::json::value& got) {
  Fail("expected " + std::string(expected) + ", got " + std::string(KindText(got)));
}

// Re-raises a failure of a nested value with its member or index in front.
template <class F>
void Nested(const std::string& segment, F&& body) {
  try {
    body();
  } catch (const MappingError& e) {
    throw MappingError(e.Base(), segment + e.Path());
  }
}

}  // namespace detail

template <class T, class Enable = void>
struct JsonTraits;

// --- value forms ---------------------------------------------------------

template <>
struct JsonTraits<bool> {
  static bool IsNone(bool) { return false; }
  static void Write(JsonWriter& w, bool v) { w.Bool(v); }
  static void Read(const boost::json::value& j, bool& v) {
    if (!j.is_bool()) detail::Mismatch("true or false", j);
    v = j.get_bool();
  }
};

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct JsonTraits<T> {
  static bool IsNone(T) { return false; }
  static void Write(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<std::int64_t>(v));
    } else {
      w.UInt(static_cast<std::uint64_t>(v));
    }
  }
  static void Read(const boost::json::value& j, T& v) {
    if (j.is_int64()) {
      const std::int64_t x = j.get_int64();
      if (std::in_range<T>(x)) {
        v = static_cast<T>(x);
        return;
      }
    } else if (j.is_uint64()) {
      const std::uint64_t x = j.get_uint64();
      if (std::in_range<T>(x)) {
        v = static_cast<T>(x);
        return;
      }
    } else if (j.is_double()) {
      // The parser keeps integer literals as integers, so a double here was
      // written with a fraction or an exponent, or lies beyond 64 bits.
      detail::Fail("expected an integer, got a number with a fraction or exponent, or beyond 64 bits");
    } else {
      detail::Mismatch("an integer", j);
    }
    detail::Fail("integer out of range");
  }
};

template <>
struct JsonTraits<double> {
  static bool IsNone(double) { return false; }
  static void Write(JsonWriter& w, double v) { w.Double(v); }
  static void Read(const boost::json::value& j, double& v) {
    if (j.is_double()) {
      v = j.get_double();
      if (!std::isfinite(v)) detail::Fail("number out of range");
    } else if (j.is_int64()) {
      v = static_cast<double>(j.get_int64());
    } else if (j.is_uint64()) {
      v = static_cast<double>(j.get_uint64());
    } else {
      detail::Mismatch("a number", j);
    }
  }
};

template <>
struct JsonTraits<std::string> {
  static bool IsNone(const std::string&) { return false; }
  static void Write(JsonWriter& w, const std::string& v) { w.String(v); }
  static void Read(const boost::json::value& j, std::string& v) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_string()) detail::Mismatch("a string", j);
    v.assign(j.get_string().data(), j.get_string().size());
  }
};

template <>
struct JsonTraits<boost::json::value> {
  static bool IsNone(const boost::json::value&) { return false; }
  static void Write(JsonWriter& w, const boost::json::value& v) { w.Value(v); }
  static void Read(const boost::json::value& j, boost::json::value& v) { v = j; }
};

template <>
struct JsonTraits<boost::json::object> {
  static bool IsNone(const boost::json::object&) { return false; }
  static void Write(JsonWriter& w, const boost::json::object& v) {
    w.BeginObject();
    for (const auto& member : v) {
      w.Key(member.key());
      w.Value(member.value());
    }
    w.EndObject();
  }
  static void Read(const boost::json::value& j, boost::json::object& v) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_object()) detail::Mismatch("an object", j);
    v = j.get_object();
  }
};

// The identifier converter: a JSON string; without text, null; null refused.
template <StringId T>
struct StringIdJsonConverter {
  static void Write(JsonWriter& w, const T& id) {
    const std::optional<std::string> text = id.Text();
    if (text) {
      w.String(*text);
    } else {
      w.Null();
    }
  }
  static void WriteAsPropertyName(JsonWriter& w, const T& id) {
    const std::optional<std::string> text = id.Text();
    w.Key(text ? std::string_view(*text) : std::string_view());
  }
  static T Read(const boost::json::value& j) {
    if (j.is_null()) detail::Fail(std::string(kIdMustBeString));
    if (!j.is_string()) detail::Mismatch("a string", j);
    return FromText(std::string(j.get_string()));
  }
  static T ReadPropertyName(std::string_view name) { return FromText(std::string(name)); }

 private:
  static T FromText(std::string text) {
    try {
      return T::FromText(std::move(text));
    } catch (const MappingError&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // A text that does not make an identifier (a malformed UUID, say) is a
      // mapping failure of the document, whatever the identifier throws.
      detail::Fail(e.what());
    }
  }
};

template <StringId T>
struct JsonTraits<T> {
  static bool IsNone(const T&) { return false; }
  static void Write(JsonWriter& w, const T& v) { StringIdJsonConverter<T>::Write(w, v); }
  static void Read(const boost::json::value& j, T& v) { v = StringIdJsonConverter<T>::Read(j); }
};

template <class T>
struct JsonTraits<std::optional<T>> {
  static bool IsNone(const std::optional<T>& v) { return !v.has_value(); }
  static void Write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      JsonTraits<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static void Read(const boost::json::value& j, std::optional<T>& v) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    T value{};
    JsonTraits<T>::Read(j, value);
    v = std::move(value);
  }
};

template <class T>
struct JsonTraits<std::vector<T>> {
  static bool IsNone(const std::vector<T>&) { return false; }
  static void Write(JsonWriter& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const auto& element : v) JsonTraits<T>::Write(w, element);
    w.EndArray();
  }
  static void Read(const boost::json::value& j, std::vector<T>& v) {
    v.clear();
    if (j.is_null()) return;
    if (!j.is_array()) detail::Mismatch("an array", j);
    const auto& array = j.get_array();
    v.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      T element{};
      detail::Nested("[" + std::to_string(i) + "]", [&] { JsonTraits<T>::Read(array[i], element); });
      v.push_back(std::move(element));
    }
  }
};

template <class K, class V>
struct JsonTraits<std::vector<std::pair<K, V>>> {
  static bool IsNone(const std::vector<std::pair<K, V>>&) { return false; }
  static void Write(JsonWriter& w, const std::vector<std::pair<K, V>>& v) {
    w.BeginObject();
    for (const auto& [key, value] : v) {
      if constexpr (StringId<K>) {
        StringIdJsonConverter<K>::WriteAsPropertyName(w, key);
      } else {
        w.Key(key);
      }
      JsonTraits<V>::Write(w, value);
    }
    w.EndObject();
  }
  static void Read(const boost::json::value& j, std::vector<std::pair<K, V>>& v) {
    v.clear();
    if (j.is_null()) return;
    if (!j.is_object()) detail::Mismatch("an object", j);
    for (const auto& member : j.get_object()) {
      const std::string name(member.key());
      detail::Nested("." + name, [&] {
        K key = [&] {
          if constexpr (StringId<K>) {
            return StringIdJsonConverter<K>::ReadPropertyName(name);
          } else {
            return K(name);
          }
        }();
        V value{};
        JsonTraits<V>::Read(member.value(), value);
        v.emplace_back(std::move(key), std::move(value));
      });
    }
  }
};

// --- records -------------------------------------------------------------

template <Record T>
struct JsonTraits<T> {
  static bool IsNone(const T&) { return false; }

  static void Write(JsonWriter& w, const T& record) {
    w.BeginObject();
    std::apply([&](const auto&... member) { (WriteMember(w, record, member), ...); }, T::JsonMembers);
    w.EndObject();
  }

  static void Read(const boost::json::value& j, T& record) {
    if (j.is_null()) {
      record = T{};
      return;
    }
    if (!j.is_object()) detail::Mismatch("an object", j);
    for (const auto& member : j.get_object()) {
      const std::string_view name(member.key().data(), member.key().size());
      std::apply([&](const auto&... spec) { (void)(ReadMember(record, spec, name, member.value()) || ...); },
                 T::JsonMembers);
    }
  }

 private:
  template <class Field>
  static void WriteMember(JsonWriter& w, const T& record, const MemberSpec<T, Field>& spec) {
    const Field& value = record.*(spec.Pointer);
    if (JsonTraits<Field>::IsNone(value)) {
      if (w.NullPolicy() == Nulls::Omit) return;
      w.Key(spec.Name);
      w.Null();
      return;
    }
    w.Key(spec.Name);
    JsonTraits<Field>::Write(w, value);
  }

  template <class Field>
  static bool ReadMember(T& record, const MemberSpec<T, Field>& spec, std::string_view name,
                         const boost::json::value& value) {
    if (spec.Name != name) return false;
    detail::Nested("." + std::string(name), [&] { JsonTraits<Field>::Read(value, record.*(spec.Pointer)); });
    return true;
  }
};

// --- entry points --------------------------------------------------------

template <class T>
concept Mapped = requires { JsonTraits<T>::Write; };

// Maps a parsed value into a T; throws JsonException (a MappingError).
template <class T>
T FromValue(const boost::json::value& value) {
  T result{};
  JsonTraits<T>::Read(value, result);
  return result;
}

// Parses strictly and maps; throws JsonException.
template <class T>
T Read(std::string_view text) {
  return FromValue<T>(Parse(text));
}

template <class T>
T Read(std::span<const std::uint8_t> bytes) {
  return FromValue<T>(Parse(bytes));
}

template <class T>
void WriteTo(std::string& out, const T& value, Nulls nulls = Nulls::Omit) {
  JsonWriter writer(out, nulls);
  JsonTraits<T>::Write(writer, value);
}

// Compact UTF-8 JSON text of a value.
template <class T>
std::string Write(const T& value, Nulls nulls = Nulls::Omit) {
  std::string out;
  WriteTo(out, value, nulls);
  return out;
}

// A value as a parsed document, for embedding in another message.
template <class T>
boost::json::value ToValue(const T& value, Nulls nulls = Nulls::Omit) {
  return Parse(Write(value, nulls));
}

}  // namespace dravin::json
