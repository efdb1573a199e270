#include "varnel/measurement/tcp/link_failures.hpp"

#include "dravin/core/errors.hpp"

namespace varnel::link_failures {

namespace {

template <class Test>
bool KindIs(const std::exception_ptr& error, Test test) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const dravin::NodeException& e) {
    return test(e.Kind());
  } catch (...) {
    return false;
  }
}

}  // namespace

bool IsRetried(const std::exception_ptr& error) noexcept {
  return KindIs(error, [](dravin::ErrorKind kind) {
    using dravin::ErrorKind;
    return kind == ErrorKind::Socket || dravin::IsKind(kind, ErrorKind::Io) || kind == ErrorKind::TlsAuthentication ||
           kind == ErrorKind::Cancelled || kind == ErrorKind::InvalidData ||
           dravin::IsKind(kind, ErrorKind::InvalidOperation);
  });
}

bool IsConnectionEnd(const std::exception_ptr& error) noexcept {
  return KindIs(error, [](dravin::ErrorKind kind) {
    using dravin::ErrorKind;
    return kind == ErrorKind::Cancelled || dravin::IsKind(kind, ErrorKind::Io) || kind == ErrorKind::Socket ||
           kind == ErrorKind::Disposed;
  });
}

bool IsCancellation(const std::exception_ptr& error) noexcept {
  return KindIs(error, [](dravin::ErrorKind kind) { return kind == dravin::ErrorKind::Cancelled; });
}

}  // namespace varnel::link_failures
