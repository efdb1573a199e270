#pragma once
// The logging contract of every component: a level, a fixed message text and
// named fields carrying the variable data.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dravin {

enum class NodeLogLevel { Info = 0, Warn = 1, Error = 2 };

std::string_view LevelName(NodeLogLevel level) noexcept;

// A field value in its locale-independent text form; none writes "".
// An enumeration member is logged by its name: callers pass the name text.
class LogValue {
 public:
  LogValue() = default;
  LogValue(std::nullopt_t) {}
  LogValue(std::string text) : text_(std::move(text)) {}
  LogValue(std::string_view text) : text_(std::string(text)) {}
  LogValue(const char* text) : text_(text ? std::optional<std::string>(text) : std::nullopt) {}
  LogValue(const std::optional<std::string>& text) : text_(text) {}
  LogValue(bool value) : text_(value ? "True" : "False") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogValue(T value) : text_(std::to_string(value)) {}
  LogValue(double value);
  // Not its number: pass the member's name.
  template <class E>
    requires std::is_enum_v<E>
  LogValue(E) = delete;

  const std::optional<std::string>& Text() const noexcept { return text_; }

 private:
  std::optional<std::string> text_;
};

struct LogField {
  std::string Key;
  LogValue Value;
};

using LogFields = std::vector<LogField>;

class INodeLog {
 public:
  virtual ~INodeLog() = default;
  // Records one entry; never fails towards the caller.
  virtual void Log(NodeLogLevel level, std::string_view message, const LogFields& fields = {}) noexcept = 0;

  // Shorthands for the warn and error levels; info entries call Log.
  void Warn(std::string_view message, const LogFields& fields = {}) noexcept {
    Log(NodeLogLevel::Warn, message, fields);
  }
  void Error(std::string_view message, const LogFields& fields = {}) noexcept {
    Log(NodeLogLevel::Error, message, fields);
  }
};

// Discards everything; serves where no log is given.
class NullNodeLog final : public INodeLog {
 public:
  void Log(NodeLogLevel, std::string_view, const LogFields&) noexcept override {}
  static NullNodeLog& Instance() noexcept;
};

}  // namespace dravin
