/*
 * Checks how failures from the operating system, Boost, the standard library and OpenSSL become
 * the program's own exceptions. Most tests run a throwing call through a helper that flattens the
 * exception into a plain record, then compare its kind, message and socket error. The last test
 * also depends on OpenSSL's error queue, which belongs to the thread and therefore has to be
 * emptied first.
 */
#include "dravin/core/errors.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

namespace dravin {
namespace {

// The system category makes Boost read the number as an errno value on POSIX systems.
boost::system::error_code Posix(int value) { return {value, boost::system::system_category()}; }

// The kind starts as a real value, Io, so it means something only when thrown is true.
struct Caught {
  bool thrown = false;
  ErrorKind kind = ErrorKind::Io;
  std::string message;
  std::optional<SocketError> socket;
};

// Handlers are tried in order, and the socket one comes first because it alone records the socket
// error. An exception of neither type leaves this function and fails the test that called it.
Caught Catch(const std::function<void()>& action) {
  Caught caught;
  try {
    action();
  } catch (const SocketException& e) {
    caught = {true, e.Kind(), e.what(), e.Error()};
  } catch (const NodeException& e) {
    caught = {true, e.Kind(), e.what(), std::nullopt};
  }
  return caught;
}

TEST(ErrorsTest, PlatformErrorsMapToTheirKinds) {
  struct Case {
    boost::system::error_code code;
    ErrorKind kind;
    std::optional<SocketError> socket;
  };
  // Several codes may share one result: EPIPE and ECONNRESET both give Reset. ETIMEDOUT becomes a
  // Timeout without a socket error, although it can come from a connection.
  const Case cases[] = {
      {Posix(ENOENT), ErrorKind::NotFound, std::nullopt},
      {Posix(EACCES), ErrorKind::AccessDenied, std::nullopt},
      {Posix(EPERM), ErrorKind::AccessDenied, std::nullopt},
      {Posix(ECONNREFUSED), ErrorKind::Socket, SocketError::Refused},
      {Posix(ECONNRESET), ErrorKind::Socket, SocketError::Reset},
      {Posix(EPIPE), ErrorKind::Socket, SocketError::Reset},
      {Posix(ETIMEDOUT), ErrorKind::Timeout, std::nullopt},
      {boost::asio::error::operation_aborted, ErrorKind::Cancelled, std::nullopt},
      {boost::asio::error::host_not_found, ErrorKind::Socket, SocketError::HostNotFound},
      {Posix(EIO), ErrorKind::Io, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto caught = Catch([&] { ThrowSystemError(c.code, "open /etc/x"); });
    // Stops the test here, since the other fields hold only defaults when nothing was thrown.
    ASSERT_TRUE(caught.thrown) << c.code.message();
    EXPECT_EQ(caught.kind, c.kind) << c.code.message();
    EXPECT_EQ(caught.socket, c.socket) << c.code.message();
    EXPECT_EQ(caught.message, "open /etc/x: " + c.code.message());
  }
}

TEST(ErrorsTest, MissingFileIsAnIoFailure) {
  // Catches directly instead of through the helper, which keeps only the fields and loses the
  // exception's dynamic type.
  try {
    ThrowSystemError(Posix(ENOENT), "read node.json");
    FAIL() << "no exception";
  } catch (const IoException& e) {
    EXPECT_NE(dynamic_cast<const FileNotFoundException*>(&e), nullptr);
    // The kind check runs one way: NotFound counts as Io, but a plain Io failure does not count as
    // NotFound.
    EXPECT_TRUE(IsKind(e.Kind(), ErrorKind::Io));
    EXPECT_TRUE(IsKind(e.Kind(), ErrorKind::NotFound));
    EXPECT_FALSE(IsKind(ErrorKind::Io, ErrorKind::NotFound));
  }
}

TEST(ErrorsTest, RethrowMappedKeepsKindsAndMapsStandardErrors) {
  // RethrowMapped gets only the context text, so it has to run inside a handler, where the
  // exception being handled is still current.
  const auto mapped = [](const std::function<void()>& thrower) {
    return Catch([&] {
      try {
        thrower();
      } catch (...) {
        RethrowMapped("load");
      }
    });
  };
  EXPECT_EQ(mapped([] { throw std::system_error(ENOENT, std::generic_category()); }).kind, ErrorKind::NotFound);
  EXPECT_EQ(mapped([] { throw boost::system::system_error(Posix(ECONNRESET)); }).socket, SocketError::Reset);
  // An exception already of the program's own type keeps its message: "t" comes back without the
  // "load" context.
  EXPECT_EQ(mapped([] { throw TimeoutException("t"); }).message, "t");
  EXPECT_EQ(mapped([] { throw std::out_of_range("idx"); }).kind, ErrorKind::OutOfRange);
}

TEST(ErrorsTest, OpenSslFailureIsCryptographicAndDrainsTheQueue) {
  // Entries left by earlier calls on this thread would otherwise mix with the one this test
  // provokes.
  ERR_clear_error();
  // A digest that does not exist leaves an entry on the error queue.
  EXPECT_EQ(EVP_MD_fetch(nullptr, "no-such-digest", nullptr), nullptr);
  const auto caught = Catch([] { ThrowOpenSslError("fetch digest"); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(caught.kind, ErrorKind::Cryptographic);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the text comes from OpenSSL and is not pinned.
  EXPECT_EQ(caught.message.rfind("fetch digest: ", 0), 0u) << caught.message;
  EXPECT_NE(caught.message, "fetch digest: unknown error");
  EXPECT_EQ(ERR_peek_error(), 0u);

  // The queue was drained by the first throw, so this one finds no entry and falls back to the
  // fixed text. A leftover entry would show up here as a wrong message.
  EXPECT_EQ(Catch([] { ThrowOpenSslError("empty"); }).message, "empty: unknown error");
}

}  // namespace
}  // namespace dravin
