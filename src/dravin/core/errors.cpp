/*
 * Turns failures reported by errno, Asio, OpenSSL and the standard library into the program's own
 * exception types. ThrowErrno and RethrowMapped hand system codes to ThrowSystemError, which picks
 * the type and passes network codes on to ThrowSocketError. ThrowOpenSslError takes its text from
 * OpenSSL's error queue instead.
 */
#include "dravin/core/errors.hpp"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <new>

namespace dravin {

std::string_view KindName(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io: return "io";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::AccessDenied: return "access_denied";
    case ErrorKind::InvalidData: return "invalid_data";
    case ErrorKind::Format: return "format";
    case ErrorKind::InvalidArgument: return "invalid_argument";
    case ErrorKind::OutOfRange: return "out_of_range";
    case ErrorKind::InvalidOperation: return "invalid_operation";
    case ErrorKind::Json: return "json";
    case ErrorKind::Cryptographic: return "cryptographic";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Socket: return "socket";
    case ErrorKind::TlsAuthentication: return "tls_authentication";
    case ErrorKind::WebSocket: return "websocket";
    case ErrorKind::HttpRequest: return "http_request";
    case ErrorKind::Disposed: return "disposed";
    case ErrorKind::PlatformNotSupported: return "platform_not_supported";
  }
  // Reached only by a value outside the cases above; with no default label, compilers can warn
  // when a new kind is left out.
  return "unknown";
}

// The relation runs one way: a NotFound error counts as Io, but an Io error does not count as
// NotFound.
bool IsKind(ErrorKind actual, ErrorKind wanted) noexcept {
  if (actual == wanted) return true;
  switch (wanted) {
    case ErrorKind::Io: return actual == ErrorKind::NotFound;
    case ErrorKind::InvalidOperation: return actual == ErrorKind::Disposed;
    case ErrorKind::InvalidArgument: return actual == ErrorKind::OutOfRange;
    default: return false;
  }
}

SocketError ClassifySocketError(const boost::system::error_code& code) noexcept {
  if (code == std::errc::connection_reset || code == std::errc::connection_aborted ||
      code == std::errc::broken_pipe) {
    return SocketError::Reset;
  }
  if (code == std::errc::connection_refused) return SocketError::Refused;
  if (code == std::errc::timed_out) return SocketError::TimedOut;
  // Resolver failures have a category of their own, so the category decides whatever the code's
  // value is.
  if (code.category() == boost::asio::error::get_netdb_category()) {
    return SocketError::HostNotFound;
  }
  return SocketError::Other;
}

namespace {

std::string Compose(std::string_view what, const boost::system::error_code& code) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += code.message();
  return text;
}

// Decides which codes ThrowSystemError reports as socket errors. A timeout is not among them,
// because it has an exception type of its own there.
bool IsSocketCode(const boost::system::error_code& code) {
  return code == std::errc::connection_reset || code == std::errc::connection_refused ||
         code == std::errc::connection_aborted || code == std::errc::broken_pipe ||
         code == std::errc::network_unreachable || code == std::errc::host_unreachable ||
         code == std::errc::not_connected || code == std::errc::address_in_use ||
         code == std::errc::address_not_available || code == std::errc::network_down ||
         code.category() == boost::asio::error::get_netdb_category() ||
         code.category() == boost::asio::error::get_addrinfo_category();
}

}  // namespace

void ThrowSocketError(const boost::system::error_code& code, std::string_view what) {
  throw SocketException(ClassifySocketError(code), code, Compose(what, code));
}

// Takes the error number as an argument, so the caller must save errno before any other call can
// overwrite it.
void ThrowErrno(int error, std::string_view what) {
  ThrowSystemError(boost::system::error_code(error, boost::system::system_category()), what);
}

// Tests run in order and the first match decides the type; a code that matches none becomes an
// IoException. A timed-out code gives a TimeoutException here, while ThrowSocketError called
// directly gives a SocketException marked TimedOut.
void ThrowSystemError(const boost::system::error_code& code, std::string_view what) {
  const std::string message = Compose(what, code);
  if (code == boost::system::errc::operation_canceled || code == boost::asio::error::operation_aborted) {
    throw OperationCanceledException(message);
  }
  if (code == std::errc::no_such_file_or_directory) throw FileNotFoundException(message);
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    throw AccessDeniedException(message);
  }
  if (code == std::errc::timed_out) throw TimeoutException(message);
  // Passes `what` rather than `message`, since ThrowSocketError composes the text itself and the
  // code's message would otherwise appear twice.
  if (IsSocketCode(code)) ThrowSocketError(code, what);
  if (code == std::errc::invalid_argument) throw ArgumentException(message);
  if (code == std::errc::not_supported || code == std::errc::operation_not_supported) {
    throw PlatformNotSupportedException(message);
  }
  throw IoException(message);
}

std::string TakeOpenSslErrors() {
  std::string text;
  char buffer[256];
  // ERR_get_error removes the entry it returns, oldest first. Emptying the queue keeps these
  // entries out of the report of a later failure. The queue belongs to the thread, so this must
  // run on the thread where the call failed.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("unknown error") : text;
}

void ThrowOpenSslError(std::string_view what) {
  std::string text(what);
  text += ": ";
  text += TakeOpenSslErrors();
  throw CryptographicException(text);
}

// Must be called from inside a catch handler, since a bare throw with no exception in flight ends
// the program. Exceptions that match no handler below leave unchanged.
void RethrowMapped(std::string_view what) {
  try {
    throw;
  } catch (const NodeException&) {
    // Already one of the program's own types, so it goes on without a second prefix or a change of
    // type.
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const boost::system::system_error& e) {
    ThrowSystemError(e.code(), what);
  } catch (const std::system_error& e) {
    ThrowSystemError(boost::system::error_code(e.code()), what);
  } catch (const std::invalid_argument& e) {
    // The original exception travels along as the second argument, so its details are not lost
    // with the new type.
    throw ArgumentException(std::string(what) + ": " + e.what(), std::current_exception());
  } catch (const std::out_of_range& e) {
    throw ArgumentOutOfRangeException(std::string(what) + ": " + e.what(), std::current_exception());
  }
}

// The pointer must not be null, because rethrowing a null exception_ptr is undefined. Exceptions
// not derived from std::exception carry no text to read and get a fixed one.
std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace dravin
