#pragma once
// Per-session limits of an RPC session.

#include <chrono>
#include <cstdint>

namespace dravin {

struct RpcSessionOptions {
  // Places in the inbound message queue; while it is full the session stops
  // reading the transport.
  std::int32_t InboundCapacity = 256;
  // The queue is full by bytes too: the wire size of the messages waiting
  // in it. A parsed message takes many times its wire size, so counting
  // messages alone lets a peer that stalls our dispatch pin gigabytes.
  std::int64_t InboundBytes = 4 * 1024 * 1024;
  // Memory one text frame may take while it is parsed; a frame that needs
  // more is dropped like unreadable JSON. A few times the largest frame
  // the links accept (16 MiB), so that only pathological documents (an
  // array of millions of small numbers) meet it.
  std::int64_t ParseMemoryBytes = 64 * 1024 * 1024;
  // Method-table violations tolerated over the session's life; the next one
  // closes the transport.
  std::int32_t MaxProtocolViolations = 20;
  // Time-out of a request made without one of its own.
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(15);
};

}  // namespace dravin
