#include "dravin/core/json/json_writer.hpp"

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

// Decodes one UTF-8 sequence starting at text[i]; returns the code point and
// advances i, or throws for a malformed, overlong or surrogate sequence.
std::uint32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int length;
  std::uint32_t cp;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    throw JsonException("text is not valid UTF-8");
  }
  if (i + static_cast<std::size_t>(length) > text.size()) throw JsonException("text is not valid UTF-8");
  for (int k = 1; k < length; ++k) {
    const unsigned char c = byte(i + static_cast<std::size_t>(k));
    if ((c & 0xC0) != 0x80) throw JsonException("text is not valid UTF-8");
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    throw JsonException("text is not valid UTF-8");
  }
  i += static_cast<std::size_t>(length);
  return cp;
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
