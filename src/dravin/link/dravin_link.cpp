#include "dravin/link/dravin_link.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/periodic_timer.hpp"
#include "dravin/core/utf8_prefix.hpp"
#include "dravin/identity/ephemeral_key.hpp"
#include "dravin/identity/link_cipher.hpp"
#include "dravin/link/server_link_authentication.hpp"
#include "dravin/link/ws_transport.hpp"
#include "dravin/rpc/dravin_rpc_context.hpp"

namespace dravin {

using boost::asio::awaitable;

namespace {

using Auth = ServerLinkAuthentication;


// Folds ASCII letters only, independent of the locale, which is enough for a URL scheme: "HTTPS"
// equals "https".
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The parse result is only a view into `server`. Returning an owning url lets callers pass a
// temporary, as EndpointOf does with the string from WebSocketUrl. The exception text leaves the
// address out, since its query may carry a token.
boost::urls::url ParseServer(std::string_view server) {
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    throw ArgumentException("the panel address is not an absolute address with a host");
  }
  return boost::urls::url(*parsed);
}

// Failures that only say the connection is gone.
bool IsConnectionEnd(const std::exception_ptr& failure) {
  // A stop is tested first, whatever type carries it. The rethrow below is only a way to look at
  // the type; an exception that is no NodeException counts as a real failure.
  if (IsCancellation(failure)) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const NodeException& e) {
    return IsKind(e.Kind(), ErrorKind::Cancelled) || IsKind(e.Kind(), ErrorKind::WebSocket) ||
           IsKind(e.Kind(), ErrorKind::Io) || IsKind(e.Kind(), ErrorKind::Disposed);
  } catch (...) {
    return false;
  }
}

// An empty `from` would match at every position and the loop would not end, hence the early
// return.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement is not scanned again. This
  // matters when `from` and `to` are equal, as they are for an address without a query: a
  // 40-character match at 10 continues at 50 instead of finding itself for ever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// A connection's three tasks.
struct DravinLink::ConnectionTasks {
  // Receive is started before the hello, the other two after it succeeded. When the hello fails,
  // Pump and Heartbeat are still default handles as ConnectionAsync waits for them.
  TaskHandle<void> Receive;
  TaskHandle<void> Pump;
  TaskHandle<void> Heartbeat;
};

namespace {

// The connection's three tasks, as the first end names them. Once the link
// is up, the first end also ends the others: it fires the connection's
// stop. Before that (during the hello) it must not: the hello would end as
// stopped instead of telling that it got no answer.
enum LinkTask : int { kReceiveTask, kPumpTask, kHeartbeatTask };

awaitable<std::unique_ptr<ClientWebSocket>> ConnectWithSystemTrust(boost::asio::any_io_executor executor,
                                                                    WebSocketEndpoint endpoint, StopToken stop) {
  // Named arguments only: the connect coroutine must not see temporaries.
  WebSocketConnectOptions options;
  std::unique_ptr<ClientWebSocket> socket = co_await ClientWebSocket::ConnectAsync(executor, endpoint, stop, options);
  co_return socket;
}

}  // namespace

// `backoff_` reads `options_`, not the moved-from parameter, so `options_` must stay declared
// before it. Everything is checked before the first route is registered: a constructor that throws
// leaves the router untouched.
DravinLink::DravinLink(DravinLinkOptions options, std::shared_ptr<Router> router,
                       std::vector<std::shared_ptr<IStateHandler>> stateHandlers, std::shared_ptr<Outbox> outbox,
                       TimeProvider& time, INodeLog& log, WebSocketConnector connector)
    : options_(std::move(options)),
      outbox_(std::move(outbox)),
      time_(time),
      log_(log),
      connector_(std::move(connector)),
      context_{this},
      backoff_(options_.Backoff) {
  if (!options_.Identity) throw ArgumentException("the link needs the node key");
  if (!router) throw ArgumentException("the link needs a router");
  if (!outbox_) throw ArgumentException("the link needs an outbox");
  // Zero passes this check; only negative sizes are refused.
  if (options_.MaxMessageBytes < 0) throw ArgumentOutOfRangeException("the largest message size must not be negative");
  if (options_.HeartbeatInterval <= std::chrono::nanoseconds::zero()) {
    throw ArgumentOutOfRangeException("the heartbeat interval must be positive");
  }
  endpoint_ = EndpointOf(options_.Server);
  if (!connector_) connector_ = ConnectWithSystemTrust;
  for (auto& handler : stateHandlers) {
    if (!handler) throw ArgumentException("a state handler is missing");
    // Copied out before the handler is moved into the map; the error text below still needs it.
    const std::string type = handler->Type();
    if (!handlers_.emplace(type, std::move(handler)).second) {
      throw ArgumentException("two state handlers for the state type " + type);
    }
  }

  // The route lambdas capture nothing. They reach the link through the context that each session
  // is given, so the router itself holds no pointer to this object.
  router->On(StateSyncMethod, DravinRpcContext::StateSyncParams, DravinRpcContext::StateSyncResult,
             [](LinkContext& context, StateSyncParams params, StopToken stop) {
               return context.Link->HandleStateSyncAsync(std::move(params), std::move(stop));
             });
  router->OnNotify(OutboxAckMethod, DravinRpcContext::OutboxAckParams,
                   [](LinkContext& context, OutboxAckParams params, StopToken) -> awaitable<void> {
                     context.Link->OnAcknowledged(params);
                     co_return;
                   });
  router->OnNotify(RevokedMethod, DravinRpcContext::RevokedParams,
                   [](LinkContext& context, RevokedParams params, StopToken) -> awaitable<void> {
                     context.Link->OnRevoked(params);
                     co_return;
                   });
  // Kept as a pointer to const: after the three routes above, the link adds no more.
  router_ = std::move(router);
}

std::string DravinLink::WebSocketUrl(std::string_view server) {
  boost::urls::url url = ParseServer(server);
  url.set_scheme(EqualsIgnoringCase(url.scheme(), "https") ? "wss" : "ws");
  // Replaces whatever path the address had, so a panel address with a path of its own still ends
  // up at RpcPath.
  url.set_encoded_path(RpcPath);
  // A fragment never leaves the client; a WebSocket address has none.
  url.remove_fragment();
  return std::string(url.buffer());
}

WebSocketEndpoint DravinLink::EndpointOf(std::string_view server) {
  const boost::urls::url url = ParseServer(WebSocketUrl(server));
  WebSocketEndpoint endpoint;
  endpoint.Secure = url.scheme() == "wss";
  endpoint.Host = url.host_address();
  // An empty port ("host:") is the scheme's default, as with no port at all.
  endpoint.Port = url.has_port() && !url.port().empty() ? url.port_number() : (endpoint.Secure ? 443 : 80);
  endpoint.Target = std::string(RpcPath);
  if (url.has_query()) endpoint.Target += "?" + std::string(url.encoded_query());
  return endpoint;
}

std::vector<Outbox::Id> DravinLink::AckIds(const OutboxAckParams& params) { return Outbox::AckedIds(params); }

// Returns a shared copy, so the session object outlives the connection for as long as the caller
// holds it. It may be disposed by then.
std::shared_ptr<DravinLink::Session> DravinLink::CurrentSession() const {
  std::lock_guard lock(mutex_);
  return session_;
}

void DravinLink::SetSession(std::shared_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

awaitable<void> DravinLink::RunAsync(StopToken stop) {
  // One atomic step, so of two concurrent callers just one passes. The flag is never cleared: a
  // call after the first run has ended throws too.
  if (running_.exchange(true)) throw InvalidOperationException("the link runs only once");
  // The panel address without its query, in place of the full one: a query
  // may carry a token, and failure texts name the address they failed on.
  WebSocketEndpoint shown = endpoint_;
  shown.Target = std::string(RpcPath);
  const std::string fullText = endpoint_.ToString();
  const std::string shownText = shown.ToString();

  while (!stop.StopRequested() && !Revoked()) {
    std::string reason;
    std::exception_ptr failure;
    try {
      reason = co_await RunOnceAsync(stop);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Both conditions count. A cancellation without the caller's stop, such as the handshake
      // deadline, is an ordinary failure and is retried. This return also skips the Disconnected
      // hook.
      if (stop.StopRequested() && IsCancellation(failure)) co_return;
      reason = FailureText(failure);
      ReplaceAll(reason, fullText, shownText);
    } else {
      // The WebSocket had opened: whatever failed after that, the panel is
      // reachable, so the next attempt starts from the shortest delay.
      backoff_.Reset();
    }

    if (Disconnected) Disconnected(reason);
    // Reached when the stop fired but the attempt ended with a reason or another failure; the hook
    // has been told by now, and no retry is logged.
    if (stop.StopRequested()) co_return;
    if (Revoked()) {
      log_.Warn(LinkStoppedMessage, {{std::string(ErrField), reason}});
      co_return;
    }
    const auto delay = backoff_.NextDelay();
    // Whole milliseconds for the log only, rounded down; the wait below uses the full delay.
    const auto retryMs = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    log_.Warn(LinkDownMessage, {{std::string(ErrField), reason}, {std::string(RetryField), retryMs}});
    co_await time_.DelayAsync(delay, stop);
  }
}

awaitable<std::string> DravinLink::RunOnceAsync(StopToken stop) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const WebSocketEndpoint endpoint = endpoint_;
  // One deadline from before the connect to the verdict: a panel, proxy or
  // NAT that takes the connection and then says nothing, at any step of the
  // connect, ends the attempt as surely as a panel that sends no challenge.
  StopSource attempt = StopSource::Linked({stop});
  attempt.StopAfter(executor, time_, Auth::Deadline);
  std::unique_ptr<ClientWebSocket> socket = co_await connector_(executor, endpoint, attempt.Token());
  auto transport = std::make_shared<SecureTransport>(
      std::make_unique<WsTransport>(std::move(socket), options_.MaxMessageBytes, time_));

  std::string reason;
  std::exception_ptr failure;
  try {
    reason = co_await ConnectionAsync(transport, stop, std::move(attempt));
  } catch (...) {
    failure = std::current_exception();
  }
  // Aborts the socket: the node sends no close frame of its own.
  try {
    co_await transport->DisposeAsync();
  } catch (...) {
  }
  if (failure) std::rethrow_exception(failure);
  co_return reason;
}

awaitable<std::optional<RpcMessage>> DravinLink::ReceiveMessageAsync(std::shared_ptr<IRpcTransport> transport,
                                                                     StopToken stop) {
  std::optional<RpcFrame> frame = co_await transport->ReceiveAsync(stop);
  // A closed connection and a binary frame look the same to the handshake: both reach its checks
  // as an absent message.
  if (!frame || frame->Kind() != FrameKind::Text) co_return std::nullopt;
  co_return RpcMessage::Parse(frame->AsText());
}

awaitable<std::optional<std::string>> DravinLink::AuthenticateAsync(std::shared_ptr<SecureTransport> transport,
                                                                    StopToken stop) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // A stop aborts the socket as well: a receive pending on it ends then even
  // if it missed the stop itself. Afterwards the failure is the stop's. The
  // abort runs on its own and may start after this attempt has let go of
  // the transport, so its completion holds the transport until it ends.
  StopCallback abortOnStop(stop, [executor, transport] {
    boost::asio::co_spawn(executor, transport->DisposeAsync(), [transport](std::exception_ptr) {});
  });
  try {
    co_return co_await HandshakeAsync(transport, stop);
  } catch (...) {
    if (!stop.StopRequested()) throw;
  }
  ThrowOperationCanceled();
}

awaitable<std::optional<std::string>> DravinLink::HandshakeAsync(std::shared_ptr<SecureTransport> transport,
                                                                 StopToken token) {
  const std::optional<RpcMessage> first = co_await ReceiveMessageAsync(transport, token);
  const std::optional<ChallengeParams> challenge = Auth::ReadChallenge(first);
  if (!challenge) co_return std::string(Auth::NoChallenge);

  const NodeIdentity& identity = *options_.Identity;
  const std::string& nodeId = options_.NodeId.Value();
  const bool keyAgreement = options_.ServerVerifier && options_.ServerVerifier->HasKeys();

  // Released when the handshake ends, on every path; the cipher keeps only
  // what it derived.
  std::optional<EphemeralKey> ephemeral;
  std::vector<std::uint8_t> serverEphemeral;
  AuthParams params;
  if (keyAgreement) {
    auto proven = Auth::CheckServerProof(*challenge, *options_.ServerVerifier);
    if (!proven) co_return std::string(Auth::ServerNotProven);
    serverEphemeral = std::move(*proven);
    ephemeral.emplace(EphemeralKey::Create());
    params = Auth::KeyAgreementParams(identity, nodeId, *challenge, serverEphemeral, ephemeral->Spki());
  } else {
    params = Auth::PlainParams(identity, nodeId, *challenge);
  }
  if (options_.Attestation) Auth::AddAttestation(params, options_.Attestation());

  const RpcMessage request =
      RpcMessage::Request(Auth::AuthRequestId, std::string(Auth::AuthMethod), params, DravinRpcContext::AuthParams);
  RpcFrame frame = RpcFrame::Text(request.ToJson());
  co_await transport->SendAsync(frame, token);
  if (keyAgreement) {
    // The request above is the last frame this connection sends in the clear.
    transport->InstallCipher(LinkCipher::Create(*ephemeral, serverEphemeral, challenge->Nonce));
    ephemeral->Dispose();
  }

  for (;;) {
    const std::optional<RpcMessage> message = co_await ReceiveMessageAsync(transport, token);
    // Once a sealed frame has opened, a plain one fails in the transport:
    // whatever arrives while plain text is still allowed came unsealed.
    const bool sealed = keyAgreement && !transport->PlainTextAllowed();
    const Auth::Verdict verdict = Auth::ReadVerdict(message, !keyAgreement || sealed);
    if (verdict.What == Auth::Verdict::Kind::Skip) continue;
    if (verdict.Revokes) revoked_.store(true, std::memory_order_release);
    // A plain verdict is the last plain frame taken: the hello's answer,
    // pushes and notices must come sealed, or anyone who relayed the
    // challenge could steer the node without the panel's key.
    if (keyAgreement) transport->RefusePlainText();
    if (verdict.What == Auth::Verdict::Kind::Authenticated) co_return std::nullopt;
    co_return verdict.Outcome;
  }
}

awaitable<std::string> DravinLink::ConnectionAsync(std::shared_ptr<SecureTransport> transport, StopToken stop,
                                                   StopSource attempt) {
  const std::optional<std::string> outcome = co_await AuthenticateAsync(transport, attempt.Token());
  // The attempt's deadline ends with the verdict; the session's requests
  // have time-outs of their own.
  attempt = StopSource();
  if (outcome) co_return *outcome;
  encrypted_.store(transport->HasCipher(), std::memory_order_release);

  auto session = std::make_shared<Session>(transport, router_, context_, time_);
  StopSource sessionStop = StopSource::Linked({stop});
  auto first = std::make_shared<FirstTaskEnd>(sessionStop, /*armed=*/false);
  auto tasks = std::make_shared<ConnectionTasks>();
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  tasks->Receive = Spawn(executor, TrackedTask(session->RunAsync(sessionStop.Token()), first, kReceiveTask));

  std::string reason;
  std::exception_ptr failure;
  try {
    reason = co_await SessionAsync(session, transport, tasks, first, sessionStop);
  } catch (...) {
    failure = std::current_exception();
  }
  SetSession(nullptr);
  sessionStop.RequestStop();
  // Disposing aborts the socket before the tasks are awaited: a read or a
  // write pending on the socket then ends whether or not it heeds the stop
  // (a read that overlapped a keep-alive ping was seen not to).
  co_await session->DisposeAsync();
  for (TaskHandle<void>* task : {&tasks->Receive, &tasks->Pump, &tasks->Heartbeat}) {
    try {
      co_await Quiet(*task);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return reason;
}

awaitable<std::string> DravinLink::SessionAsync(std::shared_ptr<Session> session,
                                                std::shared_ptr<SecureTransport> transport,
                                                std::shared_ptr<ConnectionTasks> tasks,
                                                std::shared_ptr<FirstTaskEnd> first, StopSource sessionStop) {
  const StopToken token = sessionStop.Token();
  HelloParams hello;
  hello.NodeVersion = options_.NodeVersion;
  hello.Capabilities = options_.Capabilities;
  hello.NowUtcMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(time_.UtcNow().time_since_epoch()).count();
  if (options_.HelloMeta) hello.Meta = options_.HelloMeta();
  const std::string method(HelloMethod);
  const Result<HelloResult> answer = co_await session->RequestAsync<HelloParams, HelloResult>(
      method, hello, DravinRpcContext::HelloParams, DravinRpcContext::HelloResult, token);
  if (answer.Error) {
    // An answer that did not open ended the session, and with it the hello.
    if (transport->RefusedAFrame()) co_return std::string(SecureTransport::AuthenticationFailedMessage);
    co_return std::string(HelloFailedPrefix) + std::string(Utf8Prefix(answer.Error->Code.Value(), ShownPeerTextBytes));
  }

  outbox_->ResetInFlight();
  SetSession(session);
  log_.Log(NodeLogLevel::Info, LinkUpMessage, {{std::string(ResultField), ConnectedValue}});

  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  tasks->Pump = Spawn(executor, TrackedTask(PumpAsync(session, token), first, kPumpTask));
  tasks->Heartbeat = Spawn(executor, TrackedTask(HeartbeatAsync(session, token), first, kHeartbeatTask));
  first->Arm();

  if (Connected) co_await Connected(session, token);
  co_await first->Ended().WaitAsync();

  if (first->Which() != kReceiveTask) co_return std::string(LinkTaskFailed);
  // It ended first, so this wait is short; its outcome is needed below.
  co_await Quiet(tasks->Receive);
  // A receive that failed (a frame that did not open, a broken socket)
  // says more than "closed".
  if (const auto error = tasks->Receive.Error()) co_return FailureText(error);
  co_return std::string(ClosedByServer);
}

awaitable<void> DravinLink::Quiet(TaskHandle<void> task) {
  try {
    co_await task.WaitAsync();
  } catch (...) {
    if (!IsConnectionEnd(std::current_exception())) throw;
  }
}

awaitable<void> DravinLink::PumpAsync(std::shared_ptr<Session> session, StopToken stop) {
  for (;;) {
    // One frame is taken and fully sent before the next is asked for, which keeps the outbox order
    // on the wire. The loop ends only by an exception from either call.
    RpcFrame frame = co_await outbox_->TakeNextAsync(options_.OutboxWindowBytes, stop);
    co_await session->Transport().SendAsync(frame, stop);
  }
}

awaitable<void> DravinLink::HeartbeatAsync(std::shared_ptr<Session> session, StopToken stop) {
  // Created once, outside the loop. The first heartbeat follows a tick, not the hello directly.
  PeriodicTimer timer(time_, options_.HeartbeatInterval);
  for (;;) {
    co_await timer.WaitForNextTickAsync(stop);
    HeartbeatParams params;
    if (options_.HeartbeatExtra) params.Extra = options_.HeartbeatExtra();
    RpcMessage message = RpcMessage::Notification(std::string(HeartbeatMethod), params, DravinRpcContext::HeartbeatParams);
    co_await session->SendAsync(std::move(message), stop);
  }
}

awaitable<Result<StateSyncResult>> DravinLink::HandleStateSyncAsync(StateSyncParams params, StopToken stop) {
  // Needs no lock: the map is filled in the constructor and not changed afterwards. An unknown
  // type is answered with an error, and the connection stays up.
  const auto found = handlers_.find(params.Type);
  if (found == handlers_.end()) {
    co_return Result<StateSyncResult>::Fail(ErrorCode::Unsupported, std::string(UnknownStateTypePrefix) + params.Type);
  }
  std::shared_ptr<IStateHandler> handler = found->second;
  // Only Doc is moved out of `params`, so reading Version in the same call is fine whatever the
  // order of evaluation.
  StateSyncResult result = co_await handler->ApplyAsync(std::move(params.Doc), params.Version, std::move(stop));
  co_return Result<StateSyncResult>::Ok(std::move(result));
}

void DravinLink::OnAcknowledged(const OutboxAckParams& params) {
  const std::vector<Outbox::Id> ids = AckIds(params);
  outbox_->Ack(ids);
}

void DravinLink::OnRevoked(const RevokedParams& params) {
  revoked_.store(true, std::memory_order_release);
  log_.Warn(RevokedByServerMessage, {{std::string(ErrField), std::string(Utf8Prefix(params.Reason, ShownPeerTextBytes))}});
}

}  // namespace dravin
