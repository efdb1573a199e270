#pragma once
// A connected client WebSocket, ws or wss, and the connect step that makes
// one. Every operation runs on the connection's own strand, so callers may
// be on any thread; the WebSocket rules stay theirs: one read and one write
// (message, ping or close) at a time.
//
// For wss the panel's chain is checked against the system's trust store and
// its name against the certificate: a host name against its DNS names (sent
// as SNI), an IP literal against its IP addresses (no SNI).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dravin/core/name_resolver.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/rpc/rpc_message.hpp"

namespace dravin {

// Where a WebSocket connects.
//
// This and WebSocketConnectOptions have constructors so that they are not
// aggregates: g++ 12 destroys an aggregate built as a temporary inside a
// co_await expression twice, and callers write
// `co_await ConnectAsync(executor, {secure, host, port, target}, stop, {})`.
struct WebSocketEndpoint {
  WebSocketEndpoint() = default;
  WebSocketEndpoint(bool secure, std::string host, std::uint16_t port, std::string target = "/")
      : Secure(secure), Host(std::move(host)), Port(port), Target(std::move(target)) {}

  bool Secure = false;
  // A host name or an IP literal (an IPv6 literal with or without brackets).
  std::string Host;
  std::uint16_t Port = 0;
  // Path and query.
  std::string Target = "/";

  // "wss://host:port/target", for messages.
  std::string ToString() const;
};

struct WebSocketConnectOptions {
  WebSocketConnectOptions() = default;

  // Tests only: one more trusted root (PEM) besides the system's trust store.
  std::string ExtraTrustedCaPem;
  // Looks up a host name; none: the panel link's own system resolver.
  std::shared_ptr<INameResolver> Resolver;
  // Bounds each closing handshake, ours or the answer to the peer's.
  std::chrono::milliseconds CloseTimeout = std::chrono::seconds(10);
};

class ClientWebSocket {
 public:
  // One part of a received message.
  struct ReadPart {
    std::size_t Bytes = 0;
    bool MessageDone = false;
    bool Text = false;
    // The closing handshake is over (the peer's close was answered, or our
    // own close completed): no more messages.
    bool Closed = false;
  };

  // Resolves, connects, runs the TLS handshake for wss, then the WebSocket
  // upgrade at the endpoint's target; no subprotocol, no extra headers, no
  // time limit of its own. Failures are WebSocketException (a TLS
  // authentication failure as its cause); a stop, OperationCanceledException.
  // Safe to call with braced temporaries (`ConnectAsync(ex, {...}, stop, {...})`).
  static boost::asio::awaitable<std::unique_ptr<ClientWebSocket>> ConnectAsync(
      boost::asio::any_io_executor executor, WebSocketEndpoint endpoint, StopToken stop,
      WebSocketConnectOptions options);

  virtual ~ClientWebSocket() = default;

  // The connection's strand.
  virtual boost::asio::any_io_executor Executor() const = 0;

  // Receives up to `buffer.size()` bytes of the current message. `buffer`
  // must stay valid until the read ends. A peer's close is answered on the
  // way (with the peer's code) and reported as Closed.
  virtual boost::asio::awaitable<ReadPart> ReadSomeAsync(std::span<std::uint8_t> buffer, StopToken stop) = 0;
  // The frame as one message: text for a Text frame, binary for Binary.
  virtual boost::asio::awaitable<void> WriteAsync(RpcFrame message, StopToken stop) = 0;
  virtual boost::asio::awaitable<void> PingAsync(StopToken stop) = 0;
  // When open: sends a close frame (the reason cut to the 123 bytes a frame
  // holds) and lets the closing handshake run, within the close time-out.
  // WebSocket failures are ignored; otherwise nothing is done.
  virtual boost::asio::awaitable<void> CloseAsync(std::uint16_t code, std::string reason, StopToken stop) = 0;
  // Drops the TCP connection without a close frame. Pending and later
  // operations fail with WebSocketException `reason` (the first given).
  virtual boost::asio::awaitable<void> AbortAsync(std::string reason) = 0;

  // Pongs seen by reads so far.
  virtual std::uint64_t PongsReceived() const noexcept = 0;
};

}  // namespace dravin
