#pragma once
// The agent's accepting side of TCP data connections, on loopback: it reads
// the 32-byte knock (when a knock key is set) and checks its mac for the
// time steps around now, does the TLS server handshake (when a certificate
// is set), reads the 47-byte hello and checks its magic, version, session
// id and tag under the session key, and then hands the connection to the
// TcpResponder registered under the hello's block key. Listener blocks
// register there; so do the echo responder below and a test's own.
//
// Everything it checks is decoded here from the wire formats alone, with
// OpenSSL's one-shot HMAC, and never with the dialer's code, so that a
// misreading on the dialer's side shows up instead of being mirrored.
//
// It runs on a thread of its own; responders run there too. Every wait in
// it is bounded.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "dravin/core/time_provider.hpp"
#include "support/loopback_io_thread.hpp"
#include "support/test_certificates.hpp"
#include "varnel/measurement/tcp/tcp_responder_registry.hpp"

namespace varnel::testing {

struct LoopbackDataAcceptorOptions {
  // "127.0.0.1" or "::1".
  std::string BindAddress = "127.0.0.1";
  // The knock key shared with the dialer; none reads no knock.
  std::optional<std::array<std::uint8_t, 32>> KnockKey;
  // Whose UTC time the knock's time step is checked against.
  dravin::TimeProvider* Time = &dravin::TimeProvider::System();
  // What the TLS server presents; none serves plain TCP.
  std::optional<dravin::testing::TestCertificate> Certificate;
  // With a certificate, also serve connections that skip TLS, as an agent
  // on one port does for blocks whose "tls" is false. The first byte after
  // the knock tells them apart: a TLS record starts with 0x16, the hello
  // with its magic.
  bool AlsoPlain = false;
  // The data session that hellos must name and be tagged with.
  std::array<std::uint8_t, 32> SessionKey{};
  std::uint64_t SessionId = 0;
  // Each connection on a thread of its own instead of the acceptor's one
  // thread, so that a bench's streams are not held to one core.
  bool ThreadPerConnection = false;
};

// What the acceptor saw of one connection, in the order of its checks.
struct DataConnectionRecord {
  enum class Outcome { Served, KnockRefused, TlsFailed, HelloRefused, NoResponder, Ended };
  std::vector<std::uint8_t> Knock;  // the 32 bytes read first, when a knock key is set
  std::string ServerName;           // the TLS client's SNI; empty when it sent none
  std::vector<std::uint8_t> Hello;  // the 47 bytes after TLS, when they came
  Outcome Result = Outcome::Ended;
  std::uint32_t Key = 0;            // the hello's block key, once it passed
};

const char* NameOf(DataConnectionRecord::Outcome outcome) noexcept;

class LoopbackDataAcceptor {
 public:
  using Timeout = std::chrono::milliseconds;

  explicit LoopbackDataAcceptor(LoopbackDataAcceptorOptions options);
  ~LoopbackDataAcceptor();
  LoopbackDataAcceptor(const LoopbackDataAcceptor&) = delete;
  LoopbackDataAcceptor& operator=(const LoopbackDataAcceptor&) = delete;

  std::uint16_t Port() const noexcept;
  // Where responders are registered by block key.
  const std::shared_ptr<TcpResponderRegistry>& Responders() const noexcept;

  // One record per connection whose checks have ended (passed or failed).
  std::vector<DataConnectionRecord> Records() const;
  // True once at least `count` records are there.
  bool WaitForRecords(std::size_t count, Timeout timeout = dravin::testing::kFixtureWait) const;

  // Connections that passed every check and whose responder still runs.
  std::size_t LiveConnections() const;
  // Ends every live connection: with a FIN (Close) or a reset (Abort). The
  // responders then see their stream end or fail.
  void CloseAll();
  void AbortAll();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What the echo responder saw and did, counted across connections.
struct EchoResponderStats {
  std::atomic<std::int64_t> Messages{0};
  std::atomic<std::int64_t> Connections{0};
};

// Echoes every message (unsigned LEB128 length, then that many bytes)
// back unchanged, `repeat` times, until the stream ends or the token stops.
TcpResponder MakeEchoResponder(std::shared_ptr<EchoResponderStats> stats, int repeat = 1);

// The knock's mac for `step` and `random`, from the format alone.
std::array<std::uint8_t, 16> ReferenceKnockMac(const std::array<std::uint8_t, 32>& key, std::int64_t step,
                                               const std::uint8_t* random16);

}  // namespace varnel::testing
