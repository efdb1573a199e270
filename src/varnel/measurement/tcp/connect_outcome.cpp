#include "varnel/measurement/tcp/connect_outcome.hpp"

#include "dravin/core/errors.hpp"

namespace varnel {

namespace {

using dravin::ErrorKind;
using dravin::NodeException;
using dravin::SocketError;
using dravin::SocketException;

// The failure inside `error`, rethrown and caught as a NodeException;
// null for anything outside the hierarchy.
const NodeException* AsNode(const std::exception_ptr& error, std::exception_ptr& holder) noexcept {
  holder = error;
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const NodeException& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

bool IsSocket(const NodeException* e, bool refusedCounts) noexcept {
  const auto* socket = dynamic_cast<const SocketException*>(e);
  if (socket == nullptr) return false;
  return socket->Error() == SocketError::Reset || (refusedCounts && socket->Error() == SocketError::Refused);
}

}  // namespace

std::optional<ConnectOutcome> ClassifyConnectFailure(const std::exception_ptr& error, bool blockStopping) noexcept {
  std::exception_ptr holder;
  const NodeException* failure = AsNode(error, holder);
  std::exception_ptr causeHolder;
  const NodeException* cause = failure != nullptr ? AsNode(failure->Cause(), causeHolder) : nullptr;

  if (failure != nullptr && failure->Kind() == ErrorKind::Cancelled) {
    if (blockStopping) return std::nullopt;
    return ConnectOutcome::TimedOut;
  }
  if (IsSocket(failure, true)) return ConnectOutcome::RefusedOrReset;
  if (failure != nullptr && dravin::IsKind(failure->Kind(), ErrorKind::Io) && IsSocket(cause, false)) {
    return ConnectOutcome::RefusedOrReset;
  }
  if (failure != nullptr && failure->Kind() == ErrorKind::TlsAuthentication) return ConnectOutcome::TlsFailure;
  if (cause != nullptr && cause->Kind() == ErrorKind::TlsAuthentication) return ConnectOutcome::TlsFailure;
  // Also whatever matches nothing above: a failure that no class names
  // still ended the attempt, and must show as a row rather than end the
  // block without a trace.
  return ConnectOutcome::Other;
}

}  // namespace varnel
