#pragma once
// How the reconnecting TCP blocks (echo and hold dialers) judge a failure.
// A connection that could not be made or broke is retried after the
// back-off wait, silently; anything else is a fault of the block itself
// and ends its run.

#include <exception>

namespace varnel::link_failures {

// Reconnect after it: a socket, input/output, TLS authentication, invalid
// data or invalid operation failure (BlockFaultException "no data session"
// among them), or a cancellation that was not the block's own stop.
bool IsRetried(const std::exception_ptr& error) noexcept;

// One task of a connection ended because the connection did: cancellation,
// input/output, socket, or a disposed object. Swallowed by the exchange.
bool IsConnectionEnd(const std::exception_ptr& error) noexcept;

// A cancellation failure.
bool IsCancellation(const std::exception_ptr& error) noexcept;

}  // namespace varnel::link_failures
