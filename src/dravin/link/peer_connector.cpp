#include "dravin/link/peer_connector.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cerrno>
#include <sstream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/name_resolver.hpp"
#include "dravin/core/stop_aware.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/link/peer_handshake.hpp"
#include "dravin/link/strand_call.hpp"

namespace dravin {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Pin = std::array<std::uint8_t, Crypto::Sha256Size>;

// The pin lives as long as the TLS context that checks against it, which
// the connection's TLS object keeps alive after our context handle is gone.
void FreePin(void* /*parent*/, void* pin, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/,
             void* /*argp*/) {
  delete static_cast<Pin*>(pin);
}

int PinIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePin);
  return index;
}

// Replaces the platform's chain check: only the leaf's key counts, so a
// self-signed, expired or otherwise named certificate passes when its key is
// the pinned one, and no trust store can vouch for another key.
int VerifyPinned(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const Pin*>(arg);
  bool matches = false;
  try {
    matches = pin != nullptr && PeerConnector::MatchesPin(X509_STORE_CTX_get0_cert(store), *pin);
  } catch (...) {
    matches = false;
  }
  ClearOpenSslErrors();
  X509_STORE_CTX_set_error(store, matches ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
  return matches ? 1 : 0;
}

std::unique_ptr<asio::ssl::context> MakePinnedContext(const Pin& pin) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  auto owned = std::make_unique<Pin>(pin);
  if (PinIndex() < 0 || SSL_CTX_set_ex_data(ctx, PinIndex(), owned.get()) != 1) {
    ThrowOpenSslError("keep the agent's pin with the TLS context");
  }
  Pin* held = owned.release();
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPinned, held);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A resumed session would skip the certificate, and with it the pin.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  return context;
}

std::optional<asio::ip::address> IpLiteral(const std::string& host) {
  boost::system::error_code error;
  auto address = asio::ip::make_address(host, error);
  if (error) return std::nullopt;
  return address;
}

std::string Where(const std::string& host, std::int32_t port, bool isIpv6Literal) {
  return (isIpv6Literal ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

boost::system::error_code SetIntOption(tcp::socket& socket, int level, int name, int value) {
  if (::setsockopt(socket.native_handle(), level, name, &value, sizeof value) != 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
}

boost::system::error_code SetKeepAlive(tcp::socket& socket, KeepAliveSetting setting, int value) {
  switch (setting) {
    case KeepAliveSetting::Enable: return SetIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, value);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    case KeepAliveSetting::IdleTime: return SetIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, value);
    case KeepAliveSetting::Interval: return SetIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, value);
    case KeepAliveSetting::ProbeCount: return SetIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT, value);
#endif
    default: break;
  }
  return make_error_code(boost::system::errc::operation_not_supported);
}

// Opens `socket` for `protocol`, or dual-stack (IPv4 only where the host has
// no IPv6) when there is none, and readies it. Returns the protocol opened.
tcp OpenSocket(tcp::socket& socket, std::optional<tcp> protocol) {
  tcp opened = protocol.value_or(tcp::v6());
  boost::system::error_code error;
  if (protocol) {
    socket.open(*protocol, error);
  } else {
    socket.open(tcp::v6(), error);
    if (!error) socket.set_option(asio::ip::v6_only(false), error);
    if (error) {
      socket.close(error);
      opened = tcp::v4();
      socket.open(opened, error);
    }
  }
  if (error) ThrowSystemError(error, "open a TCP socket");
  // Frames are small and request-shaped; they must not wait for delayed ACKs.
  socket.set_option(tcp::no_delay(true), error);
  if (error) ThrowSystemError(error, "switch no-delay on");
  PeerConnector::ApplyKeepAlive(socket);
  return opened;
}

// Closes the TCP connection when the attempt fails, on whichever path it
// fails, before the failure reaches the caller. The socket must stay at its
// address (inside a heap stream) for the guard's life.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(tcp::socket& socket) noexcept : socket_(&socket) {}
  ~ConnectionGuard() {
    if (socket_ == nullptr) return;
    boost::system::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
  }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  void Release() noexcept { socket_ = nullptr; }

 private:
  tcp::socket* socket_;
};

// Lookups of agents' names, apart from the panel link's; one that outlasts
// the connect bound is left behind, not waited for.
INameResolver& PeerResolver() {
  static SystemNameResolver resolver;
  return resolver;
}

// A name may resolve to several addresses; each gets a fresh socket, as a
// socket whose connect failed is not reliably reusable.
asio::awaitable<void> ConnectByName(tcp::socket& socket, tcp opened, const std::string& host, std::int32_t port,
                                    const std::string& where, const StopToken& stop) {
  // Opened for a name, a v6 socket is the dual-stack one.
  const bool dualStack = opened == tcp::v6();
  INameResolver::Endpoints results;
  try {
    results = co_await PeerResolver().ResolveAsync(NameQuery(host, static_cast<std::uint16_t>(port)), stop);
  } catch (const boost::system::system_error& e) {
    ThrowSocketError(e.code(), "resolve " + host);
  }
  boost::system::error_code last = asio::error::host_not_found;
  bool fresh = true;
  for (tcp::endpoint endpoint : results) {
    if (dualStack && endpoint.address().is_v4()) {
      endpoint = tcp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()),
                               endpoint.port());
    } else if (!dualStack && endpoint.address().is_v6()) {
      continue;
    }
    if (!fresh) {
      boost::system::error_code ignored;
      socket.close(ignored);
      OpenSocket(socket, dualStack ? std::nullopt : std::optional<tcp>(opened));
    }
    fresh = false;
    auto [error] = co_await socket.async_connect(endpoint, asio::as_tuple(StopAware(stop)));
    if (!error) co_return;
    last = error;
  }
  ThrowSocketError(last, "connect to " + where);
}

[[noreturn]] void ThrowTlsFailure(SSL* ssl, const boost::system::error_code& error, const std::string& where) {
  if (SSL_get_verify_result(ssl) != X509_V_OK) {
    throw TlsAuthenticationException("TLS handshake with " + where +
                                     ": the agent's certificate does not carry the pinned key");
  }
  if (error.category() == asio::error::get_ssl_category() ||
      error.category() == asio::ssl::error::get_stream_category()) {
    throw TlsAuthenticationException("TLS handshake with " + where + ": " + error.message());
  }
  ThrowSystemError(error, "TLS handshake with " + where);
}

asio::awaitable<PeerConnection> ConnectOnStrand(detail::ConnectionStrand strand, asio::any_io_executor timerExecutor,
                                                std::string host, std::int32_t port, std::vector<std::uint8_t> agentSpki,
                                                const NodeIdentity& identity, std::string nodeId, std::string version,
                                                std::int32_t maxFrameBytes, TimeProvider& time,
                                                StopToken cancellation) {
  const Pin pin = Crypto::Sha256(agentSpki);
  // Derived before any socket exists: a key that cannot be used costs no connection.
  const SecretBytes knockKey = identity.DeriveKnockKey(agentSpki);
  const auto literal = IpLiteral(host);
  const std::string where = Where(host, port, literal && literal->is_v6());

  auto tls = MakePinnedContext(pin);
  // Declared before the guard, so that the guard closes the socket while
  // the transport still holds it.
  std::shared_ptr<TlsFrameTransport> transport;
  auto stream = std::make_unique<TlsFrameTransport::Stream>(strand, *tls);
  tcp::socket& socket = stream->next_layer();
  ConnectionGuard guard(socket);
  const tcp opened =
      OpenSocket(socket, literal ? std::optional<tcp>(literal->is_v4() ? tcp::v4() : tcp::v6()) : std::nullopt);

  // From here on everything runs under one bound, joined with the caller's stop.
  StopSource bounded = StopSource::Linked({cancellation});
  bounded.StopAfter(timerExecutor, time, PeerConnector::ConnectTimeout);
  const StopToken stop = bounded.Token();

  if (literal) {
    const tcp::endpoint endpoint(*literal, static_cast<std::uint16_t>(port));
    auto [error] = co_await socket.async_connect(endpoint, asio::as_tuple(StopAware(stop)));
    if (error) ThrowSocketError(error, "connect to " + where);
  } else {
    co_await ConnectByName(socket, opened, host, port, where, stop);
  }
  boost::system::error_code remoteError;
  const tcp::endpoint remote = socket.remote_endpoint(remoteError);
  if (remoteError) ThrowSocketError(remoteError, "connect to " + where);

  // The knock goes on the plain stream, before any TLS byte, so that the
  // agent can drop a stranger without doing TLS work.
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.UtcNow().time_since_epoch()).count();
  const NodeIdentity::KnockToken knock = NodeIdentity::CreateKnockToken(knockKey.View(), nowMs);
  auto [knockError, knockSent] = co_await asio::async_write(socket, asio::buffer(knock), asio::as_tuple(StopAware(stop)));
  (void)knockSent;
  if (knockError) ThrowSocketError(knockError, "send the knock to " + where);

  SSL* ssl = stream->native_handle();
  // An IP literal is no server name, so it is not sent as one.
  if (!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) ThrowOpenSslError("set the server name");
  auto [handshakeError] =
      co_await stream->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(StopAware(stop)));
  if (handshakeError) ThrowTlsFailure(ssl, handshakeError, where);

  transport = std::make_shared<TlsFrameTransport>(std::move(stream), maxFrameBytes, time);
  PeerHandshake handshake(identity, nodeId, std::move(version));
  const RpcFrame request = handshake.OnChallenge(co_await transport->ReceiveAsync(stop));
  co_await transport->SendAsync(request, stop);
  SessionCredentials credentials = handshake.OnAnswer(co_await transport->ReceiveAsync(stop));

  guard.Release();
  PeerSessionInfo info{std::move(nodeId), std::move(credentials), remote, std::nullopt};
  co_return PeerConnection{std::move(transport), std::move(info)};
}

}  // namespace

std::string PeerSessionInfo::ToString() const {
  std::ostringstream remote;
  remote << Remote;
  return "PeerSessionInfo { PeerId = " + PeerId + ", Credentials = " + Credentials.ToString() +
         ", Remote = " + remote.str() + ", Version = " + Version.value_or("") + " }";
}

std::size_t PeerConnector::ApplyKeepAlive(const KeepAliveSetter& set) {
  const std::pair<KeepAliveSetting, int> steps[] = {
      {KeepAliveSetting::Enable, 1},
      {KeepAliveSetting::IdleTime, static_cast<int>(KeepAliveIdle.count())},
      {KeepAliveSetting::Interval, static_cast<int>(KeepAliveInterval.count())},
      {KeepAliveSetting::ProbeCount, KeepAliveProbes},
  };
  std::size_t applied = 0;
  for (const auto& [setting, value] : steps) {
    if (set(setting, value)) break;
    ++applied;
  }
  return applied;
}

std::size_t PeerConnector::ApplyKeepAlive(tcp::socket& socket) {
  return ApplyKeepAlive([&socket](KeepAliveSetting setting, int value) { return SetKeepAlive(socket, setting, value); });
}

bool PeerConnector::MatchesPin(const X509* certificate, std::span<const std::uint8_t, 32> pin) {
  if (certificate == nullptr) return false;
  const auto hash = NodeIdentity::HashSpki(certificate);
  return Crypto::FixedTimeEquals(hash, pin);
}

asio::awaitable<PeerConnection> PeerConnector::ConnectAsync(std::string host, std::int32_t port,
                                                            std::vector<std::uint8_t> agentSpki,
                                                            const NodeIdentity& identity, std::string nodeId,
                                                            std::string version, std::int32_t maxFrameBytes,
                                                            TimeProvider& time, StopToken cancellation) {
  if (port < 1 || port > 65535) {
    throw ArgumentOutOfRangeException("an agent's port lies between 1 and 65535, not " + std::to_string(port));
  }
  if (maxFrameBytes < 0) throw ArgumentOutOfRangeException("the largest frame size must not be negative");
  cancellation.ThrowIfStopRequested();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const detail::ConnectionStrand strand = asio::make_strand(executor);
  co_return co_await detail::OnStrand(
      strand, ConnectOnStrand(strand, executor, std::move(host), port, std::move(agentSpki), identity,
                              std::move(nodeId), std::move(version), maxFrameBytes, time, std::move(cancellation)));
}

}  // namespace dravin
