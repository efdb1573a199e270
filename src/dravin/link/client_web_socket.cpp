/*
 * Opens ws and wss client connections on Boost.Beast and runs their reads, writes, pings and
 * closes. ConnectAsync passes through ConnectMapped, which makes the strand and translates
 * failures, to ConnectOnStrand, which resolves, connects, runs TLS if asked and upgrades. The
 * result is a thin wrapper around a shared Core; its operations are coroutines that run on the
 * Core's strand and hold the Core while they run. They coordinate through three fields: an abort
 * reason, once set, takes precedence over socket errors, while the two close flags let a read tell
 * an orderly end from a failure.
 */
#include "dravin/link/client_web_socket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/name_resolver.hpp"
#include "dravin/core/stop_aware.hpp"
#include "dravin/core/utf8_prefix.hpp"
#include "dravin/link/strand_call.hpp"

namespace dravin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// A close frame's payload is at most 125 bytes: the code, then the reason.
constexpr std::size_t kMaxCloseReasonBytes = 123;

// Beast's close_reason keeps its text in a fixed string of 123 bytes and throws when given more,
// so the cut must come before the frame is built.
std::string_view CutReason(std::string_view reason) { return Utf8Prefix(reason, kMaxCloseReasonBytes); }

// "[::1]" becomes "::1"; "::1" and host names pass unchanged. Address parsing, lookup and the
// certificate check take the bare form, and the places that need brackets add them again.
std::string Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// A host name is an ordinary outcome here, so the error-code overload is used and nothing is
// thrown. During a connect the answer decides whether a lookup is made, how the Host header looks
// and which certificate check applies.
std::optional<asio::ip::address> IpLiteral(const std::string& host) {
  boost::system::error_code error;
  auto address = asio::ip::make_address(host, error);
  if (error) return std::nullopt;
  return address;
}

// The panel's lookups have a resolver of their own: no agent's lookup, however
// long it hangs, is ahead of them. The link makes one attempt at a time; the
// other places are for lookups that earlier attempts left behind.
constexpr std::int32_t kPanelLookups = 4;

// Built on first use and shared by each connect that brings no resolver of its own, so the lookup
// limit counts for the whole process, not for one connection.
INameResolver& PanelResolver() {
  static SystemNameResolver resolver(kPanelLookups);
  return resolver;
}

// The state of one connection. The wrapper and each running operation share ownership, so the
// stream outlives the wrapper while something is still pending on it.
template <typename NextLayer>
struct Core {
  // The trailing arguments build the WebSocket stream's next layer: the TCP stream alone for ws,
  // the TCP stream and the TLS context for wss.
  template <typename... Args>
  Core(detail::ConnectionStrand strand, std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : Strand(std::move(strand)), Tls(std::move(tls)), Ws(std::forward<Args>(args)...) {
    // Beast calls this while a read is running, so without a read the count stands still even if
    // pongs arrive. The captured pointer requires that a Core stays at one address; it is made in
    // place by make_shared.
    Ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) Pongs.fetch_add(1, std::memory_order_relaxed);
    });
  }

  // The TCP stream is built on this same strand, so its completions and the operations started
  // here do not overlap.
  detail::ConnectionStrand Strand;
  // Declared before the stream, which uses it until it is gone.
  std::shared_ptr<asio::ssl::context> Tls;
  websocket::stream<NextLayer> Ws;
  // Atomic because PongsReceived reads it from the caller's thread without going through the
  // strand. Relaxed order is enough: no other data is published with the count.
  std::atomic<std::uint64_t> Pongs{0};
  // Strand only.
  std::string AbortReason;
  // Set once a closing handshake has ended, by the read that saw it or by our own close. Later
  // reads then report the end without asking the stream again.
  bool Closed = false;
  // Our close frame went out (or is going): a read pending meanwhile is
  // ended by Beast with operation_aborted once the closing handshake is over.
  bool CloseStarted = false;
};

// After an abort the socket reports only a generic error, so the stored reason replaces it.
// Without one the text is the step and the error, as in "send a WebSocket ping: " followed by the
// system's message.
template <typename NextLayer>
[[noreturn]] void ThrowFailure(const Core<NextLayer>& core, std::string_view what,
                               const boost::system::error_code& error) {
  if (!core.AbortReason.empty()) throw WebSocketException(core.AbortReason);
  throw WebSocketException(std::string(what) + ": " + error.message());
}

// Strand only. Reaches the TCP socket below any TLS layer, so neither a close frame nor a TLS
// goodbye is sent. Errors are ignored because the peer or an earlier abort may already have ended
// the connection, which makes a second call harmless.
template <typename NextLayer>
void DropConnection(Core<NextLayer>& core) noexcept {
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(core.Ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The Core is taken by value so that the coroutine frame keeps the stream alive across the wait.
// The buffer is only a view and stays the caller's.
template <typename NextLayer>
asio::awaitable<ClientWebSocket::ReadPart> ReadOnStrand(std::shared_ptr<Core<NextLayer>> core,
                                                        std::span<std::uint8_t> buffer, StopToken stop) {
  ClientWebSocket::ReadPart part;
  // An aborted connection is not reported as closed: the read goes on to the stream, fails there
  // and throws the abort reason.
  if (core->Closed && core->AbortReason.empty()) {
    part.Closed = true;
    co_return part;
  }
  // The error comes back as a value because a close is a normal result here, not an exception.
  auto [error, count] = co_await core->Ws.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                          asio::as_tuple(StopAware(stop)));
  // A cancelled read carries the same error code. With CloseStarted set it means that our closing
  // handshake ended the read; without it, the read has failed and throws below.
  const bool closedByUs = error == asio::error::operation_aborted && core->CloseStarted;
  if ((error == websocket::error::closed || closedByUs) && core->AbortReason.empty()) {
    core->Closed = true;
    part.Closed = true;
    co_return part;
  }
  if (error) ThrowFailure(*core, "receive a WebSocket message", error);
  // These flags describe the read that has just finished, so they are taken before another can
  // start. A 10-byte message read into a 4-byte buffer needs at least three reads, and MessageDone
  // stays false until the last.
  part.Bytes = count;
  part.MessageDone = core->Ws.is_message_done();
  part.Text = core->Ws.got_text();
  co_return part;
}

// The frame is moved into the coroutine and lives until the write ends, since Beast sends from the
// memory given to it and makes no copy for the caller.
template <typename NextLayer>
asio::awaitable<void> WriteOnStrand(std::shared_ptr<Core<NextLayer>> core, RpcFrame message, StopToken stop) {
  if (!core->AbortReason.empty()) throw WebSocketException(core->AbortReason);
  // Text or binary is a setting of the stream, not of one write, so it is set anew before each
  // message. Overlapping writes could send a message under the wrong type.
  core->Ws.text(message.Kind() == FrameKind::Text);
  const auto data = message.Data();
  auto [error, count] =
      co_await core->Ws.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(StopAware(stop)));
  (void)count;
  if (error) ThrowFailure(*core, "send a WebSocket message", error);
}

// Completes when the empty ping has been sent, not when it is answered. The pong shows up later in
// the count, through a running read.
template <typename NextLayer>
asio::awaitable<void> PingOnStrand(std::shared_ptr<Core<NextLayer>> core, StopToken stop) {
  if (!core->AbortReason.empty()) throw WebSocketException(core->AbortReason);
  auto [error] = co_await core->Ws.async_ping({}, asio::as_tuple(StopAware(stop)));
  if (error) ThrowFailure(*core, "send a WebSocket ping", error);
}

template <typename NextLayer>
asio::awaitable<void> CloseOnStrand(std::shared_ptr<Core<NextLayer>> core, std::uint16_t code, std::string reason,
                                    StopToken stop) {
  // Covers a connection that was already closed, by either side: there is nobody left to shake
  // hands with.
  if (!core->Ws.is_open()) co_return;
  const websocket::close_reason frame(static_cast<websocket::close_code>(code), CutReason(reason));
  // Must be set before the wait: the pending read may resume with operation_aborted before this
  // coroutine does, and would then report a failure instead of a close.
  core->CloseStarted = true;
  auto [error] = co_await core->Ws.async_close(frame, asio::as_tuple(StopAware(stop)));
  // A failed close is not thrown. Closed stays false, so the next read goes to the stream and
  // finds out for itself how the connection ended.
  if (!error) core->Closed = true;
}

template <typename NextLayer>
asio::awaitable<void> AbortOnStrand(std::shared_ptr<Core<NextLayer>> core, std::string reason) {
  // An empty reason means "not aborted" to the other operations, so it is replaced by a text. The
  // first reason is kept; the operations that the drop ends resume later on this strand and find
  // it set.
  if (core->AbortReason.empty()) core->AbortReason = reason.empty() ? std::string("connection aborted") : reason;
  DropConnection(*core);
  co_return;
}

// Holds nothing but the shared Core, so one class serves ws and wss.
template <typename NextLayer>
class BeastClientWebSocket final : public ClientWebSocket {
 public:
  explicit BeastClientWebSocket(std::shared_ptr<Core<NextLayer>> core) : core_(std::move(core)) {}

  // May run on any thread, so the drop is posted to the strand and can happen after the destructor
  // has returned. The handler's own reference keeps the Core alive until then.
  ~BeastClientWebSocket() override {
    // Pending operations hold the core; dropping the connection ends them.
    asio::post(core_->Strand, [core = core_] {
      if (core->AbortReason.empty()) core->AbortReason = "the WebSocket was disposed";
      DropConnection(*core);
    });
  }

  asio::any_io_executor Executor() const override { return core_->Strand; }

  // Not a coroutine itself: the Core is copied into the worker's arguments at the call, so the
  // operation does not depend on the wrapper once it has been created. The methods below work the
  // same way.
  asio::awaitable<ReadPart> ReadSomeAsync(std::span<std::uint8_t> buffer, StopToken stop) override {
    return detail::OnStrand(core_->Strand, ReadOnStrand(core_, buffer, std::move(stop)));
  }
  asio::awaitable<void> WriteAsync(RpcFrame message, StopToken stop) override {
    return detail::OnStrand(core_->Strand, WriteOnStrand(core_, std::move(message), std::move(stop)));
  }
  asio::awaitable<void> PingAsync(StopToken stop) override {
    return detail::OnStrand(core_->Strand, PingOnStrand(core_, std::move(stop)));
  }
  asio::awaitable<void> CloseAsync(std::uint16_t code, std::string reason, StopToken stop) override {
    return detail::OnStrand(core_->Strand, CloseOnStrand(core_, code, std::move(reason), std::move(stop)));
  }
  asio::awaitable<void> AbortAsync(std::string reason) override {
    return detail::OnStrand(core_->Strand, AbortOnStrand(core_, std::move(reason)));
  }
  std::uint64_t PongsReceived() const noexcept override { return core_->Pongs.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Core<NextLayer>> core_;
};

using PlainCore = Core<beast::tcp_stream>;
using TlsCore = Core<beast::ssl_stream<beast::tcp_stream>>;

std::shared_ptr<asio::ssl::context> MakeTlsContext(const WebSocketConnectOptions& options) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_default_verify_paths();
  // Adds to the system's roots and does not replace them.
  if (!options.ExtraTrustedCaPem.empty()) {
    context->add_certificate_authority(
        asio::buffer(options.ExtraTrustedCaPem.data(), options.ExtraTrustedCaPem.size()));
  }
  // Without this mode an OpenSSL client finishes the handshake even when the chain or the name
  // does not verify, and the name set in RequirePeerName would have no effect.
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// Name checks run inside OpenSSL's own chain verification.
void RequirePeerName(SSL* ssl, const std::string& host, bool isIpLiteral) {
  // The parameters belong to the SSL object and are not freed here. They must be set before the
  // handshake, which is when they are read.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIpLiteral) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) ThrowOpenSslError("expect the peer address");
    return;
  }
  // A certificate for "*.example.com" still matches "a.example.com"; one for "a*.example.com" does
  // not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    ThrowOpenSslError("expect the peer name");
  }
  // Tells the server which certificate to present; it checks nothing. A server with several names
  // might otherwise send another one's certificate, which the name check then refuses.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) ThrowOpenSslError("set the server name");
}

// The port appears only when it is not the scheme's default: wss on 443 gives "panel", on 8443
// "panel:8443", and ws to ::1 on port 80 gives "[::1]".
std::string HostHeader(const WebSocketEndpoint& endpoint, const std::string& host, bool isIpv6) {
  std::string header = isIpv6 ? "[" + host + "]" : host;
  const std::uint16_t defaultPort = endpoint.Secure ? 443 : 80;
  if (endpoint.Port != defaultPort) header += ":" + std::to_string(endpoint.Port);
  return header;
}

// Called after the upgrade, so CloseTimeout does not limit the upgrade: Beast uses
// handshake_timeout for the opening and the closing handshake alike.
template <typename NextLayer>
void ConfigureOpen(Core<NextLayer>& core, const WebSocketConnectOptions& options) {
  // The link enforces its own message limit; Beast's would close with 1009.
  core.Ws.read_message_max(std::numeric_limits<std::size_t>::max());
  // Keep-alive is the transport's; Beast's timer only bounds the closing
  // handshake.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.CloseTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  core.Ws.set_option(timeouts);
}

// Runs each step only after the one before has succeeded. An exception at any point destroys the
// local stream or Core, which closes the socket; ConnectMapped gives the failure its final type.
asio::awaitable<std::unique_ptr<ClientWebSocket>> ConnectOnStrand(detail::ConnectionStrand strand,
                                                                  WebSocketEndpoint endpoint, StopToken stop,
                                                                  WebSocketConnectOptions options) {
  const std::string host = Unbracketed(endpoint.Host);
  const auto literal = IpLiteral(host);
  const std::string hostHeader = HostHeader(endpoint, host, literal && literal->is_v6());

  INameResolver::Endpoints addresses;
  if (literal) {
    addresses.emplace_back(*literal, endpoint.Port);
  } else {
    INameResolver& resolver = options.Resolver ? *options.Resolver : PanelResolver();
    addresses = co_await resolver.ResolveAsync(NameQuery(host, endpoint.Port), stop);
  }
  beast::tcp_stream tcpStream(strand);
  // Tries the addresses in turn until one accepts, so a host with one dead address can still be
  // reached.
  co_await tcpStream.async_connect(addresses, StopAware(stop));
  // The WebSocket stream runs timers of its own, and Beast wants none active on the TCP stream
  // below it.
  tcpStream.expires_never();
  // Small frames such as pings go out at once instead of waiting for earlier data to be
  // acknowledged.
  tcpStream.socket().set_option(tcp::no_delay(true));

  if (!endpoint.Secure) {
    auto core = std::make_shared<PlainCore>(strand, nullptr, std::move(tcpStream));
    co_await core->Ws.async_handshake(hostHeader, endpoint.Target, StopAware(stop));
    ConfigureOpen(*core, options);
    co_return std::make_unique<BeastClientWebSocket<beast::tcp_stream>>(std::move(core));
  }

  auto tls = MakeTlsContext(options);
  auto core = std::make_shared<TlsCore>(strand, tls, std::move(tcpStream), *tls);
  SSL* ssl = core->Ws.next_layer().native_handle();
  // Comes before the TLS handshake, since the name is checked while the chain is verified.
  RequirePeerName(ssl, host, literal.has_value());
  auto [handshakeError] = co_await core->Ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                         asio::as_tuple(StopAware(stop)));
  if (handshakeError) {
    // Separates a refused certificate from a broken connection: an expired certificate leaves a
    // verify error and gives TlsAuthenticationException, while a reset before the certificate
    // arrives leaves X509_V_OK and gives IoException.
    const long verify = SSL_get_verify_result(ssl);
    std::string text = "TLS handshake: " + handshakeError.message();
    if (verify != X509_V_OK) {
      text = std::string("TLS handshake: the server's certificate does not verify: ") +
             X509_verify_cert_error_string(verify);
      throw TlsAuthenticationException(text);
    }
    throw IoException(text);
  }
  co_await core->Ws.async_handshake(hostHeader, endpoint.Target, StopAware(stop));
  ConfigureOpen(*core, options);
  co_return std::make_unique<BeastClientWebSocket<beast::ssl_stream<beast::tcp_stream>>>(std::move(core));
}

asio::awaitable<std::unique_ptr<ClientWebSocket>> ConnectMapped(asio::any_io_executor executor,
                                                                 WebSocketEndpoint endpoint, StopToken stop,
                                                                 WebSocketConnectOptions options) {
  // Built before the endpoint is moved away. DravinLink finds this address by exact match to take
  // the query out of failure texts, so it must be written by the endpoint's own ToString.
  const std::string where = "connect to " + endpoint.ToString();
  auto strand = asio::make_strand(std::move(executor));
  try {
    co_return co_await detail::OnStrand(
        strand, ConnectOnStrand(strand, std::move(endpoint), stop, std::move(options)));
  } catch (const OperationCanceledException&) {
    throw;
  } catch (const WebSocketException&) {
    throw;
  } catch (const NodeException& e) {
    // The new text puts the address in front, and the original exception goes along as the cause.
    throw WebSocketException(where + ": " + e.what(), std::current_exception());
  } catch (const boost::system::system_error& e) {
    // Both conditions are needed: operation_aborted can also occur without a stop, and a stop may
    // arrive just after a genuine failure. The token was passed on as a copy, so it can still be
    // asked here.
    if (stop.StopRequested() && e.code() == asio::error::operation_aborted) ThrowOperationCanceled();
    throw WebSocketException(where + ": " + e.code().message(), std::current_exception());
  }
}

}  // namespace

std::string WebSocketEndpoint::ToString() const {
  const std::string host = Unbracketed(Host);
  const auto literal = IpLiteral(host);
  std::string text = Secure ? "wss://" : "ws://";
  text += literal && literal->is_v6() ? "[" + host + "]" : host;
  text += ":" + std::to_string(Port);
  // The slash is added to this text only; the upgrade request uses Target as it stands.
  if (Target.empty() || Target.front() != '/') text += '/';
  text += Target;
  return text;
}

asio::awaitable<std::unique_ptr<ClientWebSocket>> ClientWebSocket::ConnectAsync(asio::any_io_executor executor,
                                                                                WebSocketEndpoint endpoint,
                                                                                StopToken stop,
                                                                                WebSocketConnectOptions options) {
  // Not a coroutine itself: the arguments are named here and moved into the
  // frame of the one that does the work. (Braced temporaries in a caller's
  // co_await are safe because the argument types are no aggregates.)
  return ConnectMapped(std::move(executor), std::move(endpoint), std::move(stop), std::move(options));
}

}  // namespace dravin
