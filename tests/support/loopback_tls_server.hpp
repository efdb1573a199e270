#pragma once
// A raw TLS-over-TCP server on loopback, the far side of a framed TLS link.
// Optionally reads a fixed number of plain bytes before the TLS handshake
// (a knock) and lets the test admit or refuse the connection on them. It runs
// on a thread of its own and hands each connection that completed its
// handshake to the test as a thread-safe handle. Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "support/loopback_io_thread.hpp"
#include "support/test_certificates.hpp"

namespace dravin::testing {

struct LoopbackTlsServerOptions {
  // What the server presents; the self-signed leaf suits a pinned peer.
  TestCertificate Certificate = TestPki::Shared().SelfSignedLeaf;
  // "127.0.0.1" or "::1"; nothing else is accepted.
  std::string BindAddress = "127.0.0.1";
  // Plain bytes read from each connection before the TLS handshake (0: none).
  std::size_t PreHandshakeBytes = 0;
  // Decides on those bytes (on the server's thread); false closes the
  // connection before any TLS byte is sent. Unset admits every connection.
  std::function<bool(const std::vector<std::uint8_t>&)> AdmitPreHandshake;
};

namespace detail {
struct TlsConnectionState;
}  // namespace detail

// One connection after its TLS handshake, as the test sees it. Safe to use
// from any thread, and after the server has gone (everything then fails).
class TlsServerConnection {
 public:
  using Timeout = std::chrono::milliseconds;

  explicit TlsServerConnection(std::shared_ptr<detail::TlsConnectionState> state);
  ~TlsServerConnection();

  // The plain bytes read before the handshake.
  const std::vector<std::uint8_t>& PreHandshake() const noexcept;
  const boost::asio::ip::tcp::endpoint& Remote() const noexcept;

  // Exactly `count` bytes of what the client sent; none when the stream ended
  // first or the time ran out (bytes that did arrive stay for the next read).
  std::optional<std::vector<std::uint8_t>> ReadExactly(std::size_t count,
                                                       Timeout timeout = kFixtureWait);
  // True once the bytes are written; operations run one at a time, in order.
  bool Write(std::span<const std::uint8_t> bytes, Timeout timeout = kFixtureWait);
  // Sends close_notify and ends the TCP connection (the client reads the end
  // of the stream).
  bool Close(Timeout timeout = kFixtureWait);
  // Resets the TCP connection (RST), with no close_notify.
  void Abort();

  // True once the client ended its side (close_notify, end of stream or
  // reset). Bytes it sent before stay readable.
  bool WaitForClientClose(Timeout timeout = kFixtureWait);

 private:
  std::shared_ptr<detail::TlsConnectionState> state_;
};

class LoopbackTlsServer {
 public:
  using Timeout = std::chrono::milliseconds;

  explicit LoopbackTlsServer(LoopbackTlsServerOptions options = {});
  ~LoopbackTlsServer();
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  std::uint16_t Port() const noexcept;
  boost::asio::ip::tcp::endpoint Endpoint() const;

  // The next connection that completed its TLS handshake; null when none came in time.
  std::shared_ptr<TlsServerConnection> Accept(Timeout timeout = kFixtureWait);
  // The pre-handshake bytes of every connection that sent them all, admitted or not.
  std::vector<std::vector<std::uint8_t>> PreHandshakeReads() const;
  // Connections refused on their pre-handshake bytes.
  std::size_t Refused() const;
  // Connections whose pre-handshake read or TLS handshake failed.
  std::size_t FailedHandshakes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravin::testing
