#pragma once
// What an RPC session talks to: something that moves whole frames. Text
// frames carry one JSON-RPC message each, binary frames channel data.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "dravin/core/stop_token.hpp"
#include "dravin/rpc/rpc_message.hpp"

namespace dravin {

class IRpcTransport {
 public:
  virtual ~IRpcTransport() = default;

  // Completes when the frame has been handed to the connection. Several
  // flows of work may send at once; the transport lets one through at a time.
  virtual boost::asio::awaitable<void> SendAsync(RpcFrame frame, StopToken stop) = 0;

  // The next frame, or none when the peer closed or the connection can no
  // longer deliver frames. Called by one reader at a time.
  virtual boost::asio::awaitable<std::optional<RpcFrame>> ReceiveAsync(StopToken stop) = 0;

  // Begins an orderly close.
  virtual boost::asio::awaitable<void> CloseAsync(std::string reason, StopToken stop) = 0;

  // Releases the connection and everything the transport holds; safe to repeat.
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

}  // namespace dravin
