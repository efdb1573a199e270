#pragma once
// Compact JSON writer for the wire and the node's files. Boost's serializer
// writes 10.0 as 1E1 and leaves non-ASCII raw; both are wrong here, so this
// one writes integral doubles as integers, the shortest round-trip form
// otherwise, and escapes every character outside printable ASCII. Text
// that is not valid UTF-8 is written with replacement characters, never
// refused.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravin::json {

// What a writer does with a member that has no value: leave it out (the wire
// families) or write it as null (the node's files and the peer handshake).
enum class Nulls { Omit, Write };

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, Nulls nulls = Nulls::Omit) : out_(out), nulls_(nulls) {}

  Nulls NullPolicy() const noexcept { return nulls_; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name inside an object; the value follows with one of the calls below.
  void Key(std::string_view name);

  void Null();
  void Bool(bool value);
  void Int(std::int64_t value);
  void UInt(std::uint64_t value);
  // Throws JsonException for a value that is not finite.
  void Double(double value);
  // Each ill-formed UTF-8 sequence of the text is written as U+FFFD.
  void String(std::string_view text);
  // Any parsed JSON value, written with this writer's number and text rules.
  void Value(const boost::json::value& value);

  // Appends `text` as a JSON string literal to `out`, each ill-formed UTF-8
  // sequence as U+FFFD.
  static void AppendString(std::string& out, std::string_view text);
  // The shortest text that reads back to the same double; integral values
  // below 1e21 as plain integers ("10" for 10.0, "1000000" for 1e6), but
  // -0.0 as "-0.0", since "-0" reads back as the integer 0.
  // Throws JsonException for a value that is not finite.
  static void AppendDouble(std::string& out, double value);

 private:
  void BeforeValue();

  std::string& out_;
  Nulls nulls_;
  // One flag per open container: true until its first element is written.
  std::vector<bool> first_;
  bool afterKey_ = false;
};

}  // namespace dravin::json
