#pragma once
// Far ends of a TCP data connection that misbehave, on loopback, each on a
// thread of its own: a port where nothing listens, a server that accepts
// and then never answers, one that resets each connection as soon as it is
// accepted, and one that closes each connection after a delay. (A TLS
// server with another key is a LoopbackTlsServer with another certificate.)
// Every connection a server took is closed when the server goes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/loopback_io_thread.hpp"

namespace varnel::testing {

// A loopback port where nothing listens, so that every connect to it is
// refused. It stays bound, never listening, for the life of the process: a
// port merely released again can go to any socket of the machine, even to
// the dialling socket itself, which then connects to itself.
std::uint16_t ClosedLoopbackPort();

class FaultServer {
 public:
  enum class Mode {
    // Accepts, reads and discards whatever comes, never writes.
    Silent,
    // Resets each connection (RST) as soon as it is accepted.
    ResetOnAccept,
    // Closes each connection (FIN) once `delay` of real time has passed.
    CloseAfterDelay,
  };

  explicit FaultServer(Mode mode, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::uint16_t Port() const noexcept;
  std::size_t Accepted() const;
  bool WaitForAccepted(std::size_t count,
                       std::chrono::milliseconds timeout = dravin::testing::kFixtureWait) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// How many descriptors this process has open now (the closed port's among
// them from the first call on, so that counts before and after compare).
std::size_t OpenDescriptorCount();

}  // namespace varnel::testing
