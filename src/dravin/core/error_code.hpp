#pragma once
// Protocol error codes, the protocol error and the success-or-error result.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace dravin {

// One snake_case protocol error code. Codes received from peers may carry any
// text; two codes are equal when their texts are.
class ErrorCode {
 public:
  ErrorCode() = default;
  explicit ErrorCode(std::string value) : value_(std::move(value)) {}

  const std::string& Value() const noexcept { return value_; }
  const std::string& ToString() const noexcept { return value_; }

  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;

  static const ErrorCode Unauthorized;
  static const ErrorCode Forbidden;
  static const ErrorCode Unsupported;
  static const ErrorCode ProtocolViolation;
  static const ErrorCode InvalidParams;
  static const ErrorCode NotFound;
  static const ErrorCode Internal;
  static const ErrorCode Timeout;
  static const ErrorCode NodeOffline;
  static const ErrorCode NodePending;
  static const ErrorCode NodeDisabled;
  static const ErrorCode NameConflict;
  static const ErrorCode JoinTokenInvalid;
  static const ErrorCode JoinTokenExpired;
  static const ErrorCode ProofInvalid;
  static const ErrorCode FrameTooLarge;
  static const ErrorCode BinaryMismatch;

 private:
  std::string value_;
};

inline std::ostream& operator<<(std::ostream& out, const ErrorCode& code) {
  return out << code.Value();
}

// A protocol error: a code and a human-readable message.
struct DravinError {
  ErrorCode Code;
  std::string Message;

  DravinError() = default;
  DravinError(ErrorCode code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}

  // "<code>: <message>"
  std::string ToString() const { return Code.Value() + ": " + Message; }

  friend bool operator==(const DravinError&, const DravinError&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const DravinError& error) {
  return out << error.ToString();
}

// Either a value or a DravinError; a success exactly when Error is none.
template <class T>
struct Result {
  std::optional<DravinError> Error;
  T Value{};

  bool IsSuccess() const noexcept { return !Error.has_value(); }

  static Result Ok(T value) {
    Result r;
    r.Value = std::move(value);
    return r;
  }
  static Result Fail(ErrorCode code, std::string message) {
    Result r;
    r.Error = DravinError(std::move(code), std::move(message));
    return r;
  }
  static Result Fail(DravinError error) {
    Result r;
    r.Error = std::move(error);
    return r;
  }
};

}  // namespace dravin

template <>
struct std::hash<dravin::ErrorCode> {
  size_t operator()(const dravin::ErrorCode& code) const noexcept {
    return code.Value().empty() ? 0 : std::hash<std::string>{}(code.Value());
  }
};
