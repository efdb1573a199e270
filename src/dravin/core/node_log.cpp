/*
 * Supplies the level names, the text form of floating-point field values and the shared discarding
 * log.
 */
#include "dravin/core/node_log.hpp"

#include <charconv>

namespace dravin {

std::string_view LevelName(NodeLogLevel level) noexcept {
  switch (level) {
    case NodeLogLevel::Info: return "info";
    case NodeLogLevel::Warn: return "warn";
    case NodeLogLevel::Error: return "error";
  }
  return "info";
}

LogValue::LogValue(double value) {
  char buffer[32];
  // Without a precision, to_chars writes the shortest text that reads back to the same double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  text_ = ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

NullNodeLog& NullNodeLog::Instance() noexcept {
  static NullNodeLog instance;
  return instance;
}

}  // namespace dravin
