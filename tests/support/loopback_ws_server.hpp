#pragma once
// A WebSocket server on loopback (ws, or wss with a test certificate) for the
// client side of a link to talk to. It runs on a thread of its own, accepts an
// upgrade at any path, and hands each accepted connection to the test as a
// thread-safe handle. Every wait is bounded (kFixtureWait by default).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/loopback_io_thread.hpp"
#include "support/test_certificates.hpp"

namespace dravin::testing {

enum class WsMessageKind { Text, Binary };

struct WsMessage {
  WsMessageKind Kind = WsMessageKind::Text;
  std::vector<std::uint8_t> Bytes;

  std::string Text() const { return std::string(Bytes.begin(), Bytes.end()); }
  static WsMessage FromText(std::string_view text);
  static WsMessage FromBytes(std::span<const std::uint8_t> bytes);
};

struct WsCloseInfo {
  std::uint16_t Code = 0;
  std::string Reason;
};

using WsHttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using WsHttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct LoopbackWsServerOptions {
  // wss with this certificate when set, ws otherwise.
  std::optional<TestCertificate> Tls;
  // "127.0.0.1" or "::1"; nothing else is accepted.
  std::string BindAddress = "127.0.0.1";
  // 0 for an ephemeral port; a given port lets a test stop a server and
  // start another where the client will look for it.
  std::uint16_t Port = 0;
  // Beast's own limit on a received message, kept far above a client's so
  // that the client's limit is the one a test meets.
  std::uint64_t ReadMessageMax = 64ull * 1024 * 1024;
  // Beast answers pings only while it reads. When this is false the server
  // reads only while a test waits in Receive or WaitForClientClose, so pings
  // arriving in between stay unanswered.
  bool AutoReplyPings = true;
  // Sees every HTTP request before the upgrade (on the server's thread). A
  // response returned is sent instead of the upgrade (e.g. 403) and the
  // connection is closed; none lets the upgrade go on.
  std::function<std::optional<WsHttpResponse>(const WsHttpRequest&)> OnUpgradeRequest;
};

namespace detail {
struct WsConnectionState;
}  // namespace detail

// One accepted WebSocket connection, as the test sees it. Safe to use from
// any thread, and after the server has gone (everything then fails at once).
class WsServerConnection {
 public:
  using Timeout = std::chrono::milliseconds;

  explicit WsServerConnection(std::shared_ptr<detail::WsConnectionState> state);
  ~WsServerConnection();

  const std::string& Target() const noexcept;
  const WsHttpRequest& Request() const noexcept;

  // The next message from the client; none when the connection ended first or
  // the time ran out.
  std::optional<WsMessage> Receive(Timeout timeout = kFixtureWait);

  // Each send returns true once the frames are written, false when the
  // connection failed or the time ran out. Operations run one at a time, in
  // the order they were asked for.
  bool Send(const WsMessage& message, Timeout timeout = kFixtureWait);
  bool SendText(std::string_view text, Timeout timeout = kFixtureWait);
  bool SendBinary(std::span<const std::uint8_t> bytes, Timeout timeout = kFixtureWait);
  // The message as frames of at most `fragmentBytes` bytes each.
  bool SendFragmented(const WsMessage& message, std::size_t fragmentBytes,
                      Timeout timeout = kFixtureWait);
  bool Ping(std::string_view payload = {}, Timeout timeout = kFixtureWait);
  // Sends our close frame and waits for the client's answer (recorded as the
  // client's close).
  bool Close(std::uint16_t code, std::string_view reason, Timeout timeout = kFixtureWait);
  // Resets the TCP connection (RST), with no close frame.
  void Abort();

  // The close frame the client sent, whether it began the close or answered
  // ours; none when the connection ended without one or the time ran out.
  std::optional<WsCloseInfo> WaitForClientClose(Timeout timeout = kFixtureWait);
  // True once the connection is gone, by whichever side.
  bool WaitForEnd(Timeout timeout = kFixtureWait);

  // Control frames seen while reading.
  std::size_t PingsReceived() const;
  std::size_t PongsReceived() const;

 private:
  std::shared_ptr<detail::WsConnectionState> state_;
};

class LoopbackWsServer {
 public:
  using Timeout = std::chrono::milliseconds;

  explicit LoopbackWsServer(LoopbackWsServerOptions options = {});
  ~LoopbackWsServer();
  LoopbackWsServer(const LoopbackWsServer&) = delete;
  LoopbackWsServer& operator=(const LoopbackWsServer&) = delete;

  std::uint16_t Port() const noexcept;
  bool IsTls() const noexcept;
  // "ws://127.0.0.1:<port><target>" (wss with TLS; "[::1]" for IPv6).
  std::string Url(std::string_view target = "/") const;

  // The next connection that completed its upgrade; null when none came in time.
  std::shared_ptr<WsServerConnection> Accept(Timeout timeout = kFixtureWait);
  // The target of every HTTP request received, refused ones included, in order.
  std::vector<std::string> Targets() const;
  // Connections that ended before their upgrade (TLS, HTTP or upgrade failure).
  std::size_t FailedHandshakes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravin::testing
