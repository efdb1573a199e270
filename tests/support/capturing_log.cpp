/*
 * Turns log calls into owned entries in a mutex-guarded list and hands tests copies of them.
 */
#include "support/capturing_log.hpp"

namespace dravin::testing {

std::optional<std::string> LogEntry::Field(const std::string& key) const {
  for (const auto& [k, v] : Fields) {
    // When a key was logged twice, the first value wins.
    if (k == key) return v;
  }
  return std::nullopt;
}

void CapturingLog::Log(NodeLogLevel level, std::string_view message, const LogFields& fields) noexcept {
  // The view's text is copied here because it need not outlive the call; the lock is then held
  // only for the append.
  LogEntry entry{level, std::string(message), {}};
  for (const auto& f : fields) entry.Fields.emplace_back(f.Key, f.Value.Text());
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<LogEntry> CapturingLog::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<LogEntry> CapturingLog::WithMessage(const std::string& message) const {
  std::lock_guard lock(mutex_);
  std::vector<LogEntry> result;
  for (const auto& e : entries_) {
    if (e.Message == message) result.push_back(e);
  }
  return result;
}

void CapturingLog::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace dravin::testing
