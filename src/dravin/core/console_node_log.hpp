#pragma once
// The node's log on standard error: one key=value line per entry, which the
// service manager collects.

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "dravin/core/node_log.hpp"
#include "dravin/core/time_provider.hpp"

namespace dravin {

class ConsoleNodeLog final : public INodeLog {
 public:
  // Writes to standard error.
  explicit ConsoleNodeLog(TimeProvider& time);
  // Writes to `writer`, which must outlive the log.
  ConsoleNodeLog(TimeProvider& time, std::ostream& writer);

  ConsoleNodeLog(const ConsoleNodeLog&) = delete;
  ConsoleNodeLog& operator=(const ConsoleNodeLog&) = delete;

  void Log(NodeLogLevel level, std::string_view message, const LogFields& fields = {}) noexcept override;

  // The text as it goes into a line: bare when it is not empty and every
  // character is bare; otherwise in double quotes with backslash and double
  // quote escaped by a backslash and nothing else touched.
  static std::string Quote(std::string_view text);

  // A letter (Lu, Ll, Lt, Lm, Lo) or decimal digit (Nd) of any script, or one
  // of "-", ".", "/", ":", "_". Tested per UTF-16 code unit, so a surrogate
  // (half of a character outside the Basic Multilingual Plane) is never bare.
  static bool IsBareChar(char16_t unit) noexcept;

 private:
  // The whole line of one entry, line end included.
  std::string FormatLine(NodeLogLevel level, std::string_view message, const LogFields& fields) const;
  // "yyyy-MM-ddTHH:mm:ss.fffZ", milliseconds truncated, whatever the locale.
  static std::string FormatTimestamp(TimeProvider::UtcTime time);
  // True when every character of the UTF-8 text is bare; invalid UTF-8 is not.
  static bool IsBare(std::string_view text) noexcept;

  TimeProvider& time_;
  std::ostream& writer_;
  std::mutex mutex_;
};

}  // namespace dravin
