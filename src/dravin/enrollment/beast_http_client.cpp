/*
 * Posts a JSON body to the panel over a connection opened for that one request and returns the
 * status and body. PostJsonAsync merges the caller's stop and the time limit into one token, and
 * every step waits on it: Connect looks up the host, connects and, for a secure panel, does the
 * TLS handshake, then Exchange writes the request and reads the answer. A step that fails asks the
 * token first, so an ended wait surfaces as a cancellation, which PostJsonAsync turns into a
 * time-out unless the caller stopped.
 */
#include "dravin/enrollment/beast_http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/span.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/name_resolver.hpp"
#include "dravin/core/stop_aware.hpp"

namespace dravin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// 30 s gives "30 s" while 1.5 s gives "1500 ms", so no fraction is ever printed.
std::string SecondsText(std::chrono::nanoseconds span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// A lookup that outlasts the request's limit is left behind, not waited for.
INameResolver& PanelResolver() {
  // One resolver serves all requests and lives past each of them, which a lookup left behind
  // needs.
  static SystemNameResolver resolver;
  return resolver;
}

// Whatever a step reports after the time ran out (or the caller stopped),
// the stop is what happened.
void ThrowIfStopped(const StopToken& token) { token.ThrowIfStopRequested(); }

asio::ssl::context MakeTlsContext() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  context.set_default_verify_paths();
  // Without verify_peer an OpenSSL client completes the handshake whatever certificate the server
  // shows, and the name set by RequirePeerName would not be enforced.
  context.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// Name checks run inside OpenSSL's own chain verification.
void RequirePeerName(SSL* ssl, const PanelAddress& panel) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const std::string& host = panel.Host();
  if (panel.HostIsIpLiteral()) {
    // An address is matched against the certificate's IP entries, not its DNS names. The early
    // return also skips the server name extension, which carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) ThrowOpenSslError("expect the panel's address");
    return;
  }
  // A certificate for "*.example.com" still matches, but one with a wildcard inside a label, such
  // as "pan*.example.com", does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    ThrowOpenSslError("expect the panel's name");
  }
  // Servers that host several names on one address choose their certificate by this.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) ThrowOpenSslError("set the server name");
}

std::string HandshakeFailure(const boost::system::error_code& error, SSL* ssl) {
  std::string text = error.message();
  // The handshake error alone says little about a rejected certificate; the verify result adds the
  // cause, such as an expired or self-signed one.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return text;
}

// A TCP close without TLS's close notice, read as the end of the stream:
// many servers close that way. It ends only a body whose framing is the
// close itself (no Content-Length, not chunked), once that whole body is
// in; a body it cuts short, or a header, stays an error.
boost::system::error_code EndOfStream(http::response_parser<http::string_body>& parser) {
  boost::system::error_code ec = asio::ssl::error::stream_truncated;
  if (!parser.is_header_done() || parser.chunked() || parser.content_length()) return ec;
  // On success put_eof clears `ec`, and the caller then carries on as after a normal read.
  parser.put_eof(ec);
  return ec;
}

template <class Stream>
asio::awaitable<HttpAnswer> Exchange(Stream& stream, const PanelAddress& panel, const std::string& path,
                                     const SecretBytes& body, const StopToken& token, const std::string& what) {
  http::request<http::span_body<const char>> request{http::verb::post, path, 11};
  request.set(http::field::host, panel.HostHeader());
  request.set(http::field::content_type, IHttpClient::kJsonContentType);
  // The request only views the secret's bytes, so `body` must stay alive and unchanged until the
  // write has completed.
  request.body() = beast::span<const char>(reinterpret_cast<const char*>(body.Data()), body.Size());
  // Derives Content-Length from the body, so it has to come after the body is set.
  request.prepare_payload();
  auto [writeError, written] = co_await http::async_write(stream, request, asio::as_tuple(StopAware(token)));
  (void)written;
  if (writeError) {
    ThrowIfStopped(token);
    throw HttpRequestException(what + ": send the request: " + writeError.message());
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A longer body fails the read instead of growing in memory.
  parser.body_limit(BeastHttpClient::kMaxAnswerBytes);
  auto [readError, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(StopAware(token)));
  (void)read;
  // Must run before the error check, since it may turn the truncation into success.
  if (readError == asio::ssl::error::stream_truncated) readError = EndOfStream(parser);
  if (readError) {
    ThrowIfStopped(token);
    throw HttpRequestException(what + ": read the answer: " + readError.message());
  }
  HttpAnswer answer;
  // Any status is handed back as an answer, a 404 or 500 too; only transport and parse failures
  // throw.
  answer.Status = parser.get().result_int();
  answer.Body = std::move(parser.get().body());
  co_return answer;
}

asio::awaitable<HttpAnswer> Connect(const PanelAddress& panel, const std::string& path, const SecretBytes& body,
                                    const StopToken& token, const std::string& what) {
  const auto executor = co_await asio::this_coro::executor;
  INameResolver::Endpoints endpoints;
  try {
    endpoints = co_await PanelResolver().ResolveAsync(NameQuery(panel.Host(), panel.Port()), token);
  } catch (const boost::system::system_error& e) {
    ThrowIfStopped(token);
    ThrowSocketError(e.code(), what + ": resolve " + panel.Host());
  }
  tcp::socket socket(executor);
  // Tries the endpoints in turn until one accepts; the error arrives as a value, so the token can
  // be asked before it is reported.
  auto [connectError, connected] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(StopAware(token)));
  (void)connected;
  if (connectError) {
    ThrowIfStopped(token);
    ThrowSocketError(connectError, what + ": connect");
  }
  boost::system::error_code ignored;
  // Only latency depends on this option, so a failure to set it does not end the request.
  socket.set_option(tcp::no_delay(true), ignored);

  if (!panel.Secure()) co_return co_await Exchange(socket, panel, path, body, token, what);

  asio::ssl::context context = MakeTlsContext();
  asio::ssl::stream<tcp::socket> tls(std::move(socket), context);
  // Has to precede the handshake, during which the certificate is checked against these settings.
  RequirePeerName(tls.native_handle(), panel);
  auto [handshakeError] =
      co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(StopAware(token)));
  if (handshakeError) {
    ThrowIfStopped(token);
    throw TlsAuthenticationException(what + ": TLS handshake: " + HandshakeFailure(handshakeError, tls.native_handle()));
  }
  co_return co_await Exchange(tls, panel, path, body, token, what);
}

}  // namespace

BeastHttpClient::BeastHttpClient(std::chrono::nanoseconds timeout, TimeProvider& time)
    : timeout_(timeout), time_(time) {}

// The arguments are taken by value so that this coroutine's frame owns them: Connect and Exchange
// hold references to them across their suspensions.
asio::awaitable<HttpAnswer> BeastHttpClient::PostJsonAsync(PanelAddress panel, std::string path, SecretBytes body,
                                                           StopToken stop) {
  const auto executor = co_await asio::this_coro::executor;
  StopSource limit = StopSource::Linked({stop});
  // One limit spans all steps: with 10 s, a lookup that takes 3 s leaves 7 s for the rest. `limit`
  // must stay in scope until Connect ends, as dropping the last source undoes the deadline.
  limit.StopAfter(executor, time_, timeout_);
  const StopToken token = limit.Token();
  const std::string what = "POST " + panel.Origin() + path;

  bool timedOut = false;
  HttpAnswer answer;
  try {
    answer = co_await Connect(panel, path, body, token, what);
  } catch (const OperationCanceledException&) {
    // When both the caller and the deadline have stopped, the caller's stop wins.
    if (stop.StopRequested()) throw;
    // The flag carries the time-out past the handler, so the body is cleared before
    // TimeoutException is thrown.
    timedOut = true;
  }
  body.Clear();
  if (timedOut) throw TimeoutException(what + ": no answer within " + SecondsText(timeout_));
  co_return answer;
}

}  // namespace dravin
