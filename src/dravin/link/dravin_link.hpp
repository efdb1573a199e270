#pragma once
// A node's client side of the link to its panel: one authenticated
// WebSocket connection at a time, re-made with back-off whenever it ends,
// until the caller stops it or the panel revokes the node.
//
// Over each connection: the handshake (ServerLinkAuthentication), an RPC
// session with the application's router, the hello, a heartbeat every
// interval and the pump of the link's outbox. The link answers three
// framework messages itself: state documents ("dravin.state.sync", handed
// to the state handler of their type), outbox acknowledgements and the
// revocation notice.
//
// Every failure of one attempt, other than the caller's own stop, ends that
// attempt ("link down, retrying") and is retried after a back-off; only a
// revocation ends the link for good ("link stopped"). The node never sends a
// close frame of its own: ending a connection aborts the socket.
//
//   DravinLink link(options, router, {agentsHandler}, outbox, time, log);
//   link.Connected = [](auto session, StopToken stop) -> awaitable<void> {...};
//   co_await link.RunAsync(stop);

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dravin/core/error_code.hpp"
#include "dravin/core/node_log.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/time_provider.hpp"
#include "dravin/link/client_web_socket.hpp"
#include "dravin/link/dravin_link_options.hpp"
#include "dravin/link/first_task_end.hpp"
#include "dravin/link/link_context.hpp"
#include "dravin/link/outbox.hpp"
#include "dravin/link/secure_transport.hpp"
#include "dravin/link/state_handler.hpp"
#include "dravin/rpc/framework_records.hpp"
#include "dravin/rpc/rpc_router.hpp"
#include "dravin/rpc/rpc_session.hpp"

namespace dravin {

class DravinLink {
 public:
  using Router = RpcRouter<LinkContext, StopToken>;
  using Session = RpcSession<LinkContext>;
  // Awaited once per connection, right after the link came up; `stop`
  // fires when that connection ends.
  using ConnectedHook = std::function<boost::asio::awaitable<void>(std::shared_ptr<Session> session, StopToken stop)>;
  // Called after every connection attempt with the reason it ended.
  using DisconnectedHook = std::function<void(const std::string& reason)>;
  // Opens the WebSocket. The default is ClientWebSocket::ConnectAsync with
  // the system's trust store.
  using WebSocketConnector = std::function<boost::asio::awaitable<std::unique_ptr<ClientWebSocket>>(
      boost::asio::any_io_executor executor, WebSocketEndpoint endpoint, StopToken stop)>;

  static constexpr std::string_view RpcPath = "/api/agent/v1/rpc";
  static constexpr std::string_view HelloMethod = "dravin.hello";
  static constexpr std::string_view HeartbeatMethod = "dravin.heartbeat";
  static constexpr std::string_view StateSyncMethod = "dravin.state.sync";
  static constexpr std::string_view OutboxAckMethod = "dravin.outbox.ack";
  static constexpr std::string_view RevokedMethod = "dravin.revoked";

  static constexpr std::string_view LinkUpMessage = "link up";
  static constexpr std::string_view LinkDownMessage = "link down, retrying";
  static constexpr std::string_view LinkStoppedMessage = "link stopped";
  static constexpr std::string_view RevokedByServerMessage = "revoked by the server";
  static constexpr std::string_view ResultField = "result";
  static constexpr std::string_view ConnectedValue = "connected";
  static constexpr std::string_view ErrField = "err";
  static constexpr std::string_view RetryField = "retry_ms";

  static constexpr std::string_view HelloFailedPrefix = "hello failed: ";
  static constexpr std::string_view ClosedByServer = "closed by server";
  static constexpr std::string_view LinkTaskFailed = "link task failed";
  static constexpr std::string_view UnknownStateTypePrefix = "unknown state type ";

  // Registers the link's three routes on `router` (which must handle the
  // node side of the node plane). ArgumentException for a server address
  // that is not absolute, a missing identity, router or outbox, or two
  // state handlers of one type.
  DravinLink(DravinLinkOptions options, std::shared_ptr<Router> router,
             std::vector<std::shared_ptr<IStateHandler>> stateHandlers, std::shared_ptr<Outbox> outbox,
             TimeProvider& time, INodeLog& log, WebSocketConnector connector = {});
  DravinLink(const DravinLink&) = delete;
  DravinLink& operator=(const DravinLink&) = delete;

  // Set before RunAsync.
  ConnectedHook Connected;
  DisconnectedHook Disconnected;

  // Runs until `stop` fires (OperationCanceledException when it fires
  // during a back-off wait) or the link is revoked. Called once.
  boost::asio::awaitable<void> RunAsync(StopToken stop);

  const DravinLinkOptions& Options() const noexcept { return options_; }
  const std::shared_ptr<Outbox>& LinkOutbox() const noexcept { return outbox_; }
  // The session while a connection is up (from its hello until it ends).
  std::shared_ptr<Session> CurrentSession() const;
  // Whether the last authenticated connection was sealed.
  bool Encrypted() const noexcept { return encrypted_.load(std::memory_order_acquire); }
  // Sticky: a revoked link never connects again.
  bool Revoked() const noexcept { return revoked_.load(std::memory_order_acquire); }

  // The panel's address rewritten for the link: scheme wss for https (in
  // any case), ws otherwise; the path replaced; host, port, user
  // information and query kept. ArgumentException for an address that is
  // not absolute or has no host.
  static std::string WebSocketUrl(std::string_view server);
  // Where that address connects (user information is not sent); no port,
  // or an empty one, is the scheme's default.
  static WebSocketEndpoint EndpointOf(std::string_view server);
  // The identifiers of an acknowledgement, ids then duplicates; a text that
  // is not a UUID becomes the all-zero identifier.
  static std::vector<Outbox::Id> AckIds(const OutboxAckParams& params);

  // The steps of one connection, named for the tests.
  boost::asio::awaitable<std::string> RunOnceAsync(StopToken stop);
  // None when authenticated; otherwise the reason the connection ends.
  // `stop` is the attempt's: it carries the deadline that runs from before
  // the connect to the verdict.
  boost::asio::awaitable<std::optional<std::string>> AuthenticateAsync(std::shared_ptr<SecureTransport> transport,
                                                                       StopToken stop);
  // One message; none for a closed connection or a binary frame.
  // JsonException for text that is not a message.
  static boost::asio::awaitable<std::optional<RpcMessage>> ReceiveMessageAsync(std::shared_ptr<IRpcTransport> transport,
                                                                              StopToken stop);
  boost::asio::awaitable<Result<StateSyncResult>> HandleStateSyncAsync(StateSyncParams params, StopToken stop);

  struct ConnectionTasks;

 private:
  // `attempt` carries the attempt's deadline, released with the verdict.
  boost::asio::awaitable<std::string> ConnectionAsync(std::shared_ptr<SecureTransport> transport, StopToken stop,
                                                      StopSource attempt);
  boost::asio::awaitable<std::string> SessionAsync(std::shared_ptr<Session> session,
                                                   std::shared_ptr<SecureTransport> transport,
                                                   std::shared_ptr<ConnectionTasks> tasks,
                                                   std::shared_ptr<FirstTaskEnd> first, StopSource sessionStop);
  // The handshake's steps under the joined deadline.
  boost::asio::awaitable<std::optional<std::string>> HandshakeAsync(std::shared_ptr<SecureTransport> transport,
                                                                    StopToken token);
  boost::asio::awaitable<void> PumpAsync(std::shared_ptr<Session> session, StopToken stop);
  boost::asio::awaitable<void> HeartbeatAsync(std::shared_ptr<Session> session, StopToken stop);
  // Waits for a task, swallowing the failures that only say the connection
  // is gone (a stop, WebSocket, input/output, disposed).
  static boost::asio::awaitable<void> Quiet(TaskHandle<void> task);

  void OnAcknowledged(const OutboxAckParams& params);
  void OnRevoked(const RevokedParams& params);
  void SetSession(std::shared_ptr<Session> session);

  DravinLinkOptions options_;
  WebSocketEndpoint endpoint_;
  std::shared_ptr<const Router> router_;
  std::map<std::string, std::shared_ptr<IStateHandler>, std::less<>> handlers_;
  std::shared_ptr<Outbox> outbox_;
  TimeProvider& time_;
  INodeLog& log_;
  WebSocketConnector connector_;
  LinkContext context_;
  // Used by the run loop only.
  dravin::Backoff backoff_;

  mutable std::mutex mutex_;
  std::shared_ptr<Session> session_;
  std::atomic<bool> encrypted_{false};
  std::atomic<bool> revoked_{false};
  std::atomic<bool> running_{false};
};

}  // namespace dravin
