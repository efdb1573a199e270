#pragma once
// Per-session limits of an RPC session.

#include <chrono>
#include <cstdint>

namespace dravin {

struct RpcSessionOptions {
  // Places in the inbound message queue; while it is full the session stops
  // reading the transport.
  std::int32_t InboundCapacity = 256;
  // Method-table violations tolerated over the session's life; the next one
  // closes the transport.
  std::int32_t MaxProtocolViolations = 20;
  // Time-out of a request made without one of its own.
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(15);
};

}  // namespace dravin
