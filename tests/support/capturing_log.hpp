#pragma once
// An INodeLog that keeps every entry for assertions.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravin/core/node_log.hpp"

namespace dravin::testing {

struct LogEntry {
  NodeLogLevel Level;
  std::string Message;
  std::vector<std::pair<std::string, std::optional<std::string>>> Fields;

  // The value of the named field; none when absent or valueless.
  std::optional<std::string> Field(const std::string& key) const;
};

class CapturingLog final : public INodeLog {
 public:
  void Log(NodeLogLevel level, std::string_view message, const LogFields& fields) noexcept override;

  std::vector<LogEntry> Entries() const;
  // Entries with the given message, in order.
  std::vector<LogEntry> WithMessage(const std::string& message) const;
  std::size_t Count(const std::string& message) const { return WithMessage(message).size(); }
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

}  // namespace dravin::testing
