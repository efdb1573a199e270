#pragma once
// Local failure kinds. Start-up exits and retry rules depend on the kind of a
// failure, so every platform error is mapped into this hierarchy at the edge.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace dravin {

enum class ErrorKind {
  Io,
  NotFound,
  AccessDenied,
  InvalidData,
  Format,
  InvalidArgument,
  OutOfRange,
  InvalidOperation,
  Json,
  Cryptographic,
  Timeout,
  Cancelled,
  Socket,
  TlsAuthentication,
  WebSocket,
  HttpRequest,
  Disposed,
  PlatformNotSupported,
};

// Short, stable name of a kind ("io", "cryptographic", ...), used in messages.
std::string_view KindName(ErrorKind kind) noexcept;

class NodeException : public std::runtime_error {
 public:
  NodeException(ErrorKind kind, const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), kind_(kind), cause_(std::move(cause)) {}
  ErrorKind Kind() const noexcept { return kind_; }
  const std::exception_ptr& Cause() const noexcept { return cause_; }
  std::string_view KindText() const noexcept { return KindName(kind_); }

 private:
  ErrorKind kind_;
  std::exception_ptr cause_;
};

#define DRAVIN_DECLARE_EXCEPTION(Name, Base, KindValue)                                  \
  class Name : public Base {                                                           \
   public:                                                                             \
    explicit Name(const std::string& message, std::exception_ptr cause = nullptr)      \
        : Base(KindValue, message, std::move(cause)) {}                                \
                                                                                       \
   protected:                                                                          \
    Name(ErrorKind kind, const std::string& message, std::exception_ptr cause)         \
        : Base(kind, message, std::move(cause)) {}                                     \
  };

DRAVIN_DECLARE_EXCEPTION(IoException, NodeException, ErrorKind::Io)
DRAVIN_DECLARE_EXCEPTION(FileNotFoundException, IoException, ErrorKind::NotFound)
DRAVIN_DECLARE_EXCEPTION(AccessDeniedException, NodeException, ErrorKind::AccessDenied)
DRAVIN_DECLARE_EXCEPTION(InvalidDataException, NodeException, ErrorKind::InvalidData)
DRAVIN_DECLARE_EXCEPTION(FormatException, NodeException, ErrorKind::Format)
DRAVIN_DECLARE_EXCEPTION(ArgumentException, NodeException, ErrorKind::InvalidArgument)
DRAVIN_DECLARE_EXCEPTION(ArgumentOutOfRangeException, ArgumentException, ErrorKind::OutOfRange)
DRAVIN_DECLARE_EXCEPTION(InvalidOperationException, NodeException, ErrorKind::InvalidOperation)
DRAVIN_DECLARE_EXCEPTION(JsonException, NodeException, ErrorKind::Json)
DRAVIN_DECLARE_EXCEPTION(CryptographicException, NodeException, ErrorKind::Cryptographic)
DRAVIN_DECLARE_EXCEPTION(TimeoutException, NodeException, ErrorKind::Timeout)
DRAVIN_DECLARE_EXCEPTION(OperationCanceledException, NodeException, ErrorKind::Cancelled)
DRAVIN_DECLARE_EXCEPTION(TlsAuthenticationException, NodeException, ErrorKind::TlsAuthentication)
DRAVIN_DECLARE_EXCEPTION(WebSocketException, NodeException, ErrorKind::WebSocket)
DRAVIN_DECLARE_EXCEPTION(HttpRequestException, NodeException, ErrorKind::HttpRequest)
DRAVIN_DECLARE_EXCEPTION(ObjectDisposedException, InvalidOperationException, ErrorKind::Disposed)
DRAVIN_DECLARE_EXCEPTION(PlatformNotSupportedException, NodeException, ErrorKind::PlatformNotSupported)

#undef DRAVIN_DECLARE_EXCEPTION

// What a socket failure means, independent of the platform's numbers.
enum class SocketError { Reset, Refused, HostNotFound, TimedOut, Other };

class SocketException : public NodeException {
 public:
  SocketException(SocketError error, boost::system::error_code code, const std::string& message,
                  std::exception_ptr cause = nullptr)
      : NodeException(ErrorKind::Socket, message, std::move(cause)), error_(error), code_(code) {}
  SocketError Error() const noexcept { return error_; }
  boost::system::error_code Code() const noexcept { return code_; }

 private:
  SocketError error_;
  boost::system::error_code code_;
};

// The socket meaning of a platform error code (reset, refused, ...).
SocketError ClassifySocketError(const boost::system::error_code& code) noexcept;

// Maps a platform error to the hierarchy; `what` names the file or operation
// and leads the message ("open /etc/x: No such file or directory").
[[noreturn]] void ThrowSystemError(const boost::system::error_code& code, std::string_view what);
// The same for an errno value.
[[noreturn]] void ThrowErrno(int error, std::string_view what);
[[noreturn]] void ThrowSocketError(const boost::system::error_code& code, std::string_view what);

// The OpenSSL error queue as text, emptied; "unknown error" when it is empty.
std::string TakeOpenSslErrors();
// Throws CryptographicException "<what>: <OpenSSL errors>".
[[noreturn]] void ThrowOpenSslError(std::string_view what);

// Maps the current exception (inside a catch) into the hierarchy: a
// NodeException is rethrown as it is, a std::system_error or Boost
// system_error becomes its kind, std::bad_alloc stays.
[[noreturn]] void RethrowMapped(std::string_view what);

// The message of a caught failure, for a log field: what() of a standard
// exception, "unknown failure" for anything else thrown.
std::string FailureText(const std::exception_ptr& failure);

// True when `e` (or its kind) is of the given kind or a kind derived from it
// (NotFound is an Io failure, Disposed an invalid operation, OutOfRange an
// invalid argument).
bool IsKind(ErrorKind actual, ErrorKind wanted) noexcept;

}  // namespace dravin
