#include "varnel/measurement/tcp/connect_outcome.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "dravin/core/errors.hpp"
#include "varnel/measurement/model/block_fault_exception.hpp"

namespace varnel {
namespace {

using dravin::SocketError;

template <class E, class... Args>
std::exception_ptr Error(Args&&... args) {
  return std::make_exception_ptr(E(std::forward<Args>(args)...));
}

std::exception_ptr Socket(SocketError error, int code) {
  return std::make_exception_ptr(dravin::SocketException(
      error, boost::system::error_code(code, boost::system::system_category()), "connect to 127.0.0.1:7444"));
}

// The socket failure of a Linux errno, classified by its meaning as the
// data links do.
std::exception_ptr Errno(int code) {
  try {
    dravin::ThrowSocketError(boost::system::error_code(code, boost::system::system_category()), "connect");
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ConnectOutcomeTest, ClassesInOrder) {
  const auto tls = Error<dravin::TlsAuthenticationException>("TLS handshake: the agent's certificate was refused");
  const auto reset = Socket(SocketError::Reset, ECONNRESET);
  const auto refused = Socket(SocketError::Refused, ECONNREFUSED);
  struct Case {
    const char* Name;
    std::exception_ptr Failure;
    ConnectOutcome Outcome;
  };
  const Case cases[] = {
      {"the attempt's own time limit", Error<dravin::OperationCanceledException>("the operation was canceled"),
       ConnectOutcome::TimedOut},
      {"ECONNREFUSED", Errno(ECONNREFUSED), ConnectOutcome::RefusedOrReset},
      {"ECONNRESET", Errno(ECONNRESET), ConnectOutcome::RefusedOrReset},
      {"EPIPE after a reset", Errno(EPIPE), ConnectOutcome::RefusedOrReset},
      {"ECONNABORTED", Errno(ECONNABORTED), ConnectOutcome::RefusedOrReset},
      {"an I/O failure wrapping a reset", Error<dravin::IoException>("TLS handshake: read failed", reset),
       ConnectOutcome::RefusedOrReset},
      {"an I/O failure wrapping a refusal", Error<dravin::IoException>("read failed", refused), ConnectOutcome::Other},
      {"a refused pin", tls, ConnectOutcome::TlsFailure},
      {"an I/O failure wrapping a TLS failure", Error<dravin::IoException>("TLS handshake", tls),
       ConnectOutcome::TlsFailure},
      {"a TLS failure wrapping a reset: only an I/O failure's cause counts for class 2",
       Error<dravin::TlsAuthenticationException>("handshake", reset), ConnectOutcome::TlsFailure},
      {"ETIMEDOUT from the kernel", Errno(ETIMEDOUT), ConnectOutcome::Other},
      {"ENETUNREACH", Errno(ENETUNREACH), ConnectOutcome::Other},
      {"a bare end of stream during the handshake",
       Error<dravin::IoException>("TLS handshake with 127.0.0.1:7444: end of stream"), ConnectOutcome::Other},
      {"a file-not-found I/O failure", Error<dravin::FileNotFoundException>("gone"), ConnectOutcome::Other},
      // Failures outside the socket and I/O kinds are still an ended attempt.
      {"an invalid operation", Error<dravin::InvalidOperationException>("odd"), ConnectOutcome::Other},
      {"a block fault", Error<BlockFaultException>(std::string("no data session")), ConnectOutcome::Other},
      {"a cryptographic failure", Error<dravin::CryptographicException>("RAND"), ConnectOutcome::Other},
      {"something outside the hierarchy", std::make_exception_ptr(std::runtime_error("?")), ConnectOutcome::Other},
      {"a raw Asio error", std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)),
       ConnectOutcome::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ClassifyConnectFailure(c.Failure, false), c.Outcome);
  }
}

TEST(ConnectOutcomeTest, OnlyTheBlocksOwnStopHasNoClass) {
  const auto cancelled = Error<dravin::OperationCanceledException>("the operation was canceled");
  EXPECT_EQ(ClassifyConnectFailure(cancelled, true), std::nullopt);
  // While the block stops, an attempt that failed otherwise is still data.
  EXPECT_EQ(ClassifyConnectFailure(Errno(ECONNREFUSED), true), ConnectOutcome::RefusedOrReset);
  EXPECT_EQ(ClassifyConnectFailure(Error<dravin::IoException>("x"), true), ConnectOutcome::Other);
}

}  // namespace
}  // namespace varnel
