#pragma once
// Frames as WebSocket messages: a Text frame is a text message, a Binary
// frame a binary one. The server link runs on it.
//
// The transport keeps the connection alive on its own: a ping every
// interval (15 s) through the send gate, and a peer that leaves a ping
// unanswered for the time-out (20 s) is dropped, which fails the pending
// receive and a pending send. Pongs are seen only while a receive runs, so
// the time-out counts only time in which a receive or a send was in
// progress: a reader that pauses (its queue full) does not cost a healthy
// link, while a peer that takes none of our bytes is still dropped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/time_provider.hpp"
#include "dravin/link/client_web_socket.hpp"
#include "dravin/rpc/rpc_transport.hpp"

namespace dravin {

struct KeepAliveOptions {
  std::chrono::nanoseconds Interval = std::chrono::seconds(15);
  std::chrono::nanoseconds Timeout = std::chrono::seconds(20);
};

class WsTransport final : public IRpcTransport {
 public:
  static constexpr std::int32_t DefaultMaxMessageBytes = 16 * 1024 * 1024;
  static constexpr std::size_t ReceiveBufferBytes = 16384;
  static constexpr std::uint16_t NormalClosure = 1000;
  static constexpr std::string_view FrameTooLargeReason = "frame too large";
  static constexpr std::string_view KeepAliveTimeoutMessage = "the peer did not answer a keep-alive ping in time";

  // Takes a connected socket and starts the keep-alive pings on `time`,
  // which must outlive the transport's tasks (dispose the transport first).
  WsTransport(std::unique_ptr<ClientWebSocket> socket, std::int32_t maxMessageBytes, TimeProvider& time,
              KeepAliveOptions keepAlive = {});
  // Stops the pings and drops the connection if DisposeAsync did not.
  ~WsTransport() override;
  WsTransport(const WsTransport&) = delete;
  WsTransport& operator=(const WsTransport&) = delete;

  // One message at a time; WebSocketException when the send fails.
  boost::asio::awaitable<void> SendAsync(RpcFrame frame, StopToken stop) override;
  // None when the peer closed (Beast answers its close), after a close of
  // ours, and for a message over the limit, which closes the connection
  // with 1000 "frame too large" once the sends ahead of the close are done;
  // a stop while it waits drops the connection instead. WebSocket failures
  // reach the caller.
  boost::asio::awaitable<std::optional<RpcFrame>> ReceiveAsync(StopToken stop) override;
  // Sends a close frame with 1000 and the reason when the connection is
  // open; WebSocket failures are ignored.
  boost::asio::awaitable<void> CloseAsync(std::string reason, StopToken stop) override;
  // Stops the pings and drops the connection without a close frame.
  boost::asio::awaitable<void> DisposeAsync() override;

  std::int32_t MaxMessageBytes() const noexcept;
  ClientWebSocket& Socket() noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dravin
