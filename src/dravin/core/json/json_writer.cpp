#include "dravin/core/json/json_writer.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "dravin/core/errors.hpp"

namespace dravin::json {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendUnicodeEscape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Decodes one UTF-8 sequence starting at text[i] and advances i past it.
// An ill-formed sequence (a stray byte, an overlong form, an encoded
// surrogate, a code point beyond U+10FFFF, a sequence cut short) gives
// U+FFFD, one for each maximal subpart of it, as the Unicode standard
// recommends: a text from the host (an os-release name, an interface
// name) must not make a whole message unwritable.
std::uint32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + i);
  // A sequence is at most 4 bytes long, so the window never cuts one short
  // that the whole text holds.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - i, 4));
  std::int32_t offset = 0;
  UChar32 cp = 0;
  U8_NEXT_OR_FFFD(bytes, offset, length, cp);
  i += static_cast<std::size_t>(offset);
  return static_cast<std::uint32_t>(cp);
}

}  // namespace

void JsonWriter::AppendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    const std::uint32_t cp = DecodeUtf8(text, i);
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      AppendUnicodeEscape(out, 0xD800 + (v >> 10));
      AppendUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendUnicodeEscape(out, cp);
    }
  }
  out += '"';
}

void JsonWriter::AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) throw JsonException("a number that is not finite cannot be written");
  // Integral values below 1e21 are written as plain integers so that a peer
  // reading the member as an integer accepts them; the shortest form alone
  // would give "1e+06" for a million.
  // "-0" would read back as the integer 0, that is +0.0.
  if (value == 0 && std::signbit(value)) {
    out += "-0.0";
    return;
  }
  char buffer[32];
  const auto result = std::trunc(value) == value && std::fabs(value) < 1e21
                          ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                          : std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  first_.pop_back();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  first_.pop_back();
  out_ += ']';
}

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendString(out_, name);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void JsonWriter::UInt(std::uint64_t value) {
  BeforeValue();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void JsonWriter::Double(double value) {
  if (!std::isfinite(value)) throw JsonException("a number that is not finite cannot be written");
  BeforeValue();
  AppendDouble(out_, value);
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendString(out_, text);
}

void JsonWriter::Value(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(value.get_bool()); break;
    case boost::json::kind::int64: Int(value.get_int64()); break;
    case boost::json::kind::uint64: UInt(value.get_uint64()); break;
    case boost::json::kind::double_: Double(value.get_double()); break;
    case boost::json::kind::string: String(value.get_string()); break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& element : value.get_array()) Value(element);
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& member : value.get_object()) {
        Key(member.key());
        Value(member.value());
      }
      EndObject();
      break;
  }
}

}  // namespace dravin::json
