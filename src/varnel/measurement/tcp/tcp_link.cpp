/*
 * Opens client data connections and checks the server's certificate. The public openers validate
 * their arguments, put a new strand over the caller's io_context and run one coroutine on it,
 * which takes the connection through its stages and closes it if any of them fails. The TLS
 * context is prepared before the connect, with a check by pinned key or by address, and the
 * verdict is read back when a handshake fails. LinkThread offers a single-threaded io_context for
 * links that should stay on one thread.
 */
#include "varnel/measurement/tcp/tcp_link.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/stop_aware.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/node_identity.hpp"
#include "varnel/measurement/model/block_fault_exception.hpp"
#include "varnel/protocol/tcp_wire.hpp"

namespace varnel {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Pin = std::array<std::uint8_t, 32>;

// The TLS context of one link, with the pin its check reads: both live as
// long as the link's stream.
struct LinkTls {
  LinkTls() : Context(asio::ssl::context::tls_client) {}
  asio::ssl::context Context;
  Pin PinBytes{};
};

// Replaces the chain check: only the leaf's key counts, so a self-signed,
// expired or otherwise named certificate with the pinned key passes, and
// no trust store can vouch for another key.
int VerifyPinned(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const Pin*>(arg);
  bool matches = false;
  // OpenSSL calls this from C code, which an exception must not cross, so a throw while hashing
  // counts as a mismatch.
  try {
    matches = pin != nullptr && TcpLink::PinMatches(X509_STORE_CTX_get0_cert(store), *pin);
  } catch (...) {
    matches = false;
  }
  // SSL_get_verify_result later returns this value; ThrowTlsFailure relies on it to tell a refused
  // certificate from other handshake errors.
  X509_STORE_CTX_set_error(store, matches ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
  return matches ? 1 : 0;
}

std::shared_ptr<asio::ssl::context> MakeTlsContext(const BlockEnv& env) {
  auto tls = std::make_shared<LinkTls>();
  SSL_CTX* ctx = tls->Context.native_handle();
  if (env.TlsPin) {
    tls->PinBytes = *env.TlsPin;
    // OpenSSL keeps only the pointer, so the pin has to sit in the shared LinkTls and not in a
    // local variable.
    SSL_CTX_set_cert_verify_callback(ctx, VerifyPinned, &tls->PinBytes);
    // Without peer verification a client handshake would carry on even when the callback returned
    // 0.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    boost::system::error_code ignored;
    tls->Context.set_default_verify_paths(ignored);
    tls->Context.set_verify_mode(asio::ssl::verify_peer);
    // For an address this compares the certificate's IP entries, and it refuses whatever the chain
    // check has already refused.
    tls->Context.set_verify_callback(asio::ssl::host_name_verification(env.PeerAddress.to_string()));
  }
  // A resumed session would skip the certificate, and with it the pin.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Tickets are a second way to resume a session. Without renegotiation, no later handshake can
  // take place on a connection that has already been checked.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // This pointer shows the context but shares ownership of the whole LinkTls, so whoever holds the
  // context also keeps the pin alive.
  return std::shared_ptr<asio::ssl::context>(tls, &tls->Context);
}

// The io_context executor under the caller's executor, itself or under the
// strand it runs on.
asio::io_context::executor_type ContextExecutor(const asio::any_io_executor& executor) {
  // target() returns null unless the held type matches exactly, so each form is tried in turn. A
  // strand over a type-erased executor is unwrapped by recursion: if that one holds a Strand, the
  // second call returns its io_context executor.
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) return *plain;
  if (const auto* strand = executor.target<TcpLink::Strand>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return ContextExecutor(strand->get_inner_executor());
  }
  throw dravin::InvalidOperationException("a data link runs on an io_context's executor");
}

std::string Where(const BlockEnv& env, std::int32_t port) {
  const std::string address = env.PeerAddress.to_string();
  // An IPv6 address contains colons itself, so brackets separate it from the port.
  return (env.PeerAddress.is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

[[noreturn]] void ThrowTlsFailure(SSL* ssl, const boost::system::error_code& error, const std::string& where) {
  // The verdict comes first, because a refused certificate also surfaces as an ordinary SSL error
  // and would lose its specific message below.
  if (SSL_get_verify_result(ssl) != X509_V_OK) {
    throw dravin::TlsAuthenticationException("TLS handshake with " + where +
                                             ": the agent's certificate was refused");
  }
  // The agent hung up before the handshake was through: the connection
  // ended, which says nothing about its key.
  if (error == asio::ssl::error::stream_truncated || error == asio::error::eof) {
    TcpWire::ThrowStreamFailure(error, "TLS handshake with " + where);
  }
  if (error.category() == asio::error::get_ssl_category() ||
      error.category() == asio::ssl::error::get_stream_category()) {
    throw dravin::TlsAuthenticationException("TLS handshake with " + where + ": " + error.message());
  }
  // What remains comes from the transport, such as a connection reset.
  TcpWire::ThrowStreamFailure(error, "TLS handshake with " + where);
}

constexpr const char* kLinkThreadName = "tcp link";

}  // namespace

// The work guard must exist before the thread starts, otherwise run() could find nothing to do and
// return at once. The thread's function holds its own reference to the context, which therefore
// outlives this object if the thread is still running.
LinkThread::LinkThread()
    : context_(std::make_shared<asio::io_context>(1)),
      work_(asio::make_work_guard(*context_)),
      thread_(kLinkThreadName, [context = context_] { context->run(); }) {}

LinkThread::~LinkThread() { work_.reset(); }

void LinkThread::Join() {
  // While the guard exists run() does not return, so joining without this reset would never
  // finish.
  work_.reset();
  thread_.Join();
}

bool TcpLink::PinMatches(const X509* certificate, std::span<const std::uint8_t, 32> pin) {
  if (certificate == nullptr) return false;
  const auto hash = dravin::NodeIdentity::HashSpki(certificate);
  return dravin::Crypto::FixedTimeEquals(hash, pin);
}

TcpLink::~TcpLink() { Dispose(); }

void TcpLink::Dispose() noexcept {
  if (stream_) stream_->Close();
}

asio::awaitable<std::shared_ptr<TcpLink>> TcpLink::OpenAsync(std::shared_ptr<const BlockEnv> env, std::int32_t port,
                                                             bool useTls, std::uint32_t key, bool sendHello,
                                                             dravin::StopToken token) {
  if (!env) throw dravin::ArgumentException("a data link needs the block's environment");
  // The port is narrowed to 16 bits for the endpoint, where 65536 would turn into 0 unnoticed.
  if (port < 1 || port > 65535) {
    throw dravin::ArgumentOutOfRangeException("a data port lies between 1 and 65535, not " + std::to_string(port));
  }
  Strand strand = asio::make_strand(ContextExecutor(co_await asio::this_coro::executor));
  // The opening runs on the new strand while the caller waits on its own executor; an exception
  // thrown there is rethrown from this co_await.
  co_return co_await asio::co_spawn(
      strand, OpenOnStrandAsync(strand, std::move(env), port, useTls, key, sendHello, std::move(token)),
      asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<TcpLink>> TcpLink::OpenWithinAsync(std::shared_ptr<const BlockEnv> env,
                                                                   std::int32_t port, bool useTls, std::uint32_t key,
                                                                   bool sendHello, std::chrono::nanoseconds limit,
                                                                   dravin::StopToken token) {
  if (!env) throw dravin::ArgumentException("a data link needs the block's environment");
  // Undone when the opening ends, however it ends: nothing of it outlives
  // the opening.
  dravin::StopSource bounded = dravin::StopSource::Linked({token});
  // The limit stops only the linked source and leaves the caller's token untouched, so the two
  // causes can be told apart.
  bounded.StopAfter(co_await asio::this_coro::executor, env->Clock.Time(), limit);
  co_return co_await OpenAsync(env, port, useTls, key, sendHello, bounded.Token());
}

asio::awaitable<std::shared_ptr<TcpLink>> TcpLink::OpenOnStrandAsync(Strand strand,
                                                                     std::shared_ptr<const BlockEnv> env,
                                                                     std::int32_t port, bool useTls,
                                                                     std::uint32_t key, bool sendHello,
                                                                     dravin::StopToken token) {
  token.ThrowIfStopRequested();
  const std::string where = Where(*env, port);
  tcp::socket socket(strand);
  boost::system::error_code error;
  // Opened by hand, because no-delay can only be set on an open socket and should be in force
  // before the connect.
  socket.open(env->PeerAddress.is_v6() ? tcp::v6() : tcp::v4(), error);
  if (error) dravin::ThrowSocketError(error, "open a TCP socket");
  // Small request messages must leave at once, not wait to be coalesced.
  socket.set_option(tcp::no_delay(true), error);
  if (error) dravin::ThrowSocketError(error, "switch no-delay on");

  // The constructor is private, which rules out make_shared. From here the link owns the socket.
  std::shared_ptr<TcpLink> link(
      new TcpLink(strand, std::make_unique<TcpDataStream>(std::move(socket),
                                                          useTls ? MakeTlsContext(*env) : nullptr)));
  try {
    tcp::socket& raw = link->Socket();
    const tcp::endpoint endpoint(env->PeerAddress, static_cast<std::uint16_t>(port));
    const std::int64_t t0 = env->Clock.NowUs();
    // as_tuple hands the error back as a value, so the exception thrown for it can name the
    // target.
    auto [connectError] = co_await raw.async_connect(endpoint, asio::as_tuple(dravin::StopAware(token)));
    if (connectError) dravin::ThrowSocketError(connectError, "connect to " + where);
    link->tcpUs_ = env->Clock.NowUs() - t0;

    // The knock goes on the plain connection before any TLS byte, so the
    // agent can drop a stranger without doing TLS work.
    if (env->KnockKey) {
      const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             env->Clock.Time().UtcNow().time_since_epoch())
                             .count();
      const dravin::NodeIdentity::KnockToken knock =
          dravin::NodeIdentity::CreateKnockToken(env->KnockKey->View(), nowMs);
      // Written to the raw socket: the link's stream would use TLS here, before its handshake.
      auto [knockError, sent] = co_await asio::async_write(raw, asio::buffer(knock),
                                                           asio::as_tuple(dravin::StopAware(token)));
      (void)sent;
      if (knockError) TcpWire::ThrowStreamFailure(knockError, "send the knock to " + where);
    }

    // Null on a plain connection, so tlsUs_ then stays empty.
    if (TcpDataStream::TlsStream* tls = link->Stream().Tls()) {
      const std::int64_t t1 = env->Clock.NowUs();
      auto [handshakeError] = co_await tls->async_handshake(asio::ssl::stream_base::client,
                                                            asio::as_tuple(dravin::StopAware(token)));
      if (handshakeError) ThrowTlsFailure(tls->native_handle(), handshakeError, where);
      link->tlsUs_ = env->Clock.NowUs() - t1;
    }

    if (sendHello) {
      // Asked for only now, so the hello names the session that is current after the handshake.
      // The shared pointer keeps the session alive while its id and key are used.
      const std::shared_ptr<DataSession> session = env->CurrentSession ? env->CurrentSession() : nullptr;
      if (!session) throw BlockFaultException(block_faults::NoDataSession);
      std::array<std::uint8_t, TcpWire::NonceSize> nonce{};
      // Drawn anew for each opening, so hellos for the same session and block key still differ.
      dravin::Crypto::RandomBytes(nonce);
      std::array<std::uint8_t, TcpWire::HelloSize> hello{};
      // The key keeps its 32 bits but may turn negative: 4294967295 is passed as -1.
      TcpWire::WriteHello(hello, static_cast<std::int64_t>(session->Id()), static_cast<std::int32_t>(key), nonce,
                          session->Key());
      // Goes through the link's stream, and so through TLS when that is in use, unlike the knock.
      auto [helloError, sent] = co_await asio::async_write(link->Stream(), asio::buffer(hello),
                                                           asio::as_tuple(dravin::StopAware(token)));
      (void)sent;
      if (helloError) TcpWire::ThrowStreamFailure(helloError, "send the hello to " + where);
    }
  } catch (...) {
    link->Dispose();
    throw;
  }
  co_return link;
}

}  // namespace varnel
