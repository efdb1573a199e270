#include "dravin/core/console_node_log.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <iostream>

#include "dravin/core/time_text.hpp"

namespace dravin {

namespace {

constexpr std::string_view TimestampKey = "ts=";
constexpr std::string_view LevelKey = " level=";
constexpr std::string_view MessageKey = " msg=";
constexpr char LineEnd = '\n';

// Appends `value` in decimal with at least `width` digits.

}  // namespace

ConsoleNodeLog::ConsoleNodeLog(TimeProvider& time) : ConsoleNodeLog(time, std::cerr) {}

ConsoleNodeLog::ConsoleNodeLog(TimeProvider& time, std::ostream& writer) : time_(time), writer_(writer) {}

void ConsoleNodeLog::Log(NodeLogLevel level, std::string_view message, const LogFields& fields) noexcept {
  try {
    const std::string line = FormatLine(level, message, fields);
    std::lock_guard lock(mutex_);
    try {
      writer_.write(line.data(), static_cast<std::streamsize>(line.size()));
      writer_.flush();
    } catch (...) {
      // Reported below by the stream's state, if at all.
    }
    // A failed write leaves the stream's error state set, and a stream in
    // that state writes nothing more: one full disk or restarted collector
    // would silence the log for good. The next entry tries again.
    if (!writer_.good()) writer_.clear();
  } catch (...) {
    // A log that cannot write has nowhere to report it; the caller goes on.
  }
}

std::string ConsoleNodeLog::FormatLine(NodeLogLevel level, std::string_view message,
                                       const LogFields& fields) const {
  std::string line;
  line.reserve(64 + message.size() + fields.size() * 24);
  line += TimestampKey;
  line += FormatTimestamp(time_.UtcNow());
  line += LevelKey;
  line += LevelName(level);
  line += MessageKey;
  line += Quote(message);
  for (const auto& field : fields) {
    line += ' ';
    line += field.Key;
    line += '=';
    const auto& text = field.Value.Text();
    line += Quote(text ? std::string_view(*text) : std::string_view());
  }
  line += LineEnd;
  return line;
}

std::string ConsoleNodeLog::FormatTimestamp(TimeProvider::UtcTime time) {
  std::string out;
  out.reserve(24);
  TimeText::AppendDateTime(out, time, 3);
  out += 'Z';
  return out;
}

bool ConsoleNodeLog::IsBareChar(char16_t unit) noexcept {
  switch (unit) {
    case u'-':
    case u'.':
    case u'/':
    case u':':
    case u'_':
      return true;
    default:
      break;
  }
  switch (u_charType(static_cast<UChar32>(unit))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
      return true;
    default:
      return false;
  }
}

bool ConsoleNodeLog::IsBare(std::string_view text) noexcept {
  if (text.empty()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  if (static_cast<std::size_t>(length) != text.size()) return false;
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // Invalid UTF-8 (c < 0) and anything beyond one UTF-16 unit force quoting.
    if (c < 0 || c > 0xFFFF) return false;
    if (!IsBareChar(static_cast<char16_t>(c))) return false;
  }
  return true;
}

std::string ConsoleNodeLog::Quote(std::string_view text) {
  if (IsBare(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace dravin
