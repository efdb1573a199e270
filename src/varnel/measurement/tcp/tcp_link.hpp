#pragma once
// One TCP data connection that a dialer block opens to the agent's data
// port, next to the peer link: connect, the knock, TLS with the agent's key
// pinned, and the hello that names the data session and the block key.
//
//   auto link = co_await TcpLink::OpenAsync(EnvPtr(), Spec().Port(), useTls, Spec().Key(), true, token);
//   co_await boost::asio::co_spawn(link->Executor(), ReadAsync(link, token), boost::asio::use_awaitable);
//   link->Dispose();
//
// The link's stream lives on a strand of its own: run every read and write
// of it there (Executor()). The strand is over the io_context of the
// caller's executor: a LinkThread's for a link that must stay on one
// thread. OpenAsync has no time limit of its own; the caller bounds it
// through the token, or opens with OpenWithinAsync. Nothing is read during
// opening, and nothing is logged.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <openssl/types.h>

#include "dravin/core/stop_token.hpp"
#include "varnel/measurement/model/block_env.hpp"
#include "varnel/measurement/model/block_thread.hpp"
#include "varnel/measurement/tcp/tcp_data_stream.hpp"

namespace varnel {

// An io_context of its own for the links of one transfer, run by a thread
// of its own: a link opened on it keeps every record's completion on that
// thread, where the worker pool would hand it between its threads. Open the
// link from its Executor(); Join once the links on it are gone. Dropped
// without a Join, the thread finishes what is left and ends by itself.
class LinkThread {
 public:
  LinkThread();
  ~LinkThread();
  LinkThread(const LinkThread&) = delete;
  LinkThread& operator=(const LinkThread&) = delete;

  boost::asio::io_context::executor_type Executor() const noexcept { return context_->get_executor(); }
  // Lets the thread end once nothing is left to run on it, and waits for
  // that. Never from the thread itself.
  void Join();

 private:
  std::shared_ptr<boost::asio::io_context> context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  BlockThread thread_;
};

class TcpLink {
 public:
  // A strand straight over the worker pool's io_context: small enough to sit
  // inside an any_io_executor, so copies share it by plain reference counts
  // (a strand over an any_io_executor would be boxed behind a fenced count
  // that ThreadSanitizer cannot follow).
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // Opens a data connection to (env->PeerAddress, port), in order:
  //  1. a TCP socket of the peer address's family, no-delay on;
  //  2. connect; TcpUs() measures it alone;
  //  3. when env->KnockKey is set, the 32-byte knock token as the very
  //     first bytes, for the UTC time of env->Clock;
  //  4. when `useTls`, the TLS client handshake, the server's key checked
  //     against env->TlsPin (or the platform's standard checks against the
  //     address when there is no pin), no client certificate, no SNI (the
  //     target is an address); TlsUs() measures it alone;
  //  5. when `sendHello`, the 47-byte hello for env->CurrentSession() and
  //     `key`; without a data session BlockFaultException "no data session".
  // Run it on an executor of an io_context (the worker pool's), or it fails
  // with dravin::InvalidOperationException.
  // Failures, all with the connection closed before they reach the caller:
  // dravin::SocketException (connect, writes), dravin::TlsAuthenticationException
  // (a refused key or a failed handshake), dravin::IoException (the agent
  // hung up in the middle of the handshake), dravin::OperationCanceledException
  // (a stop of `token`), BlockFaultException (no data session).
  static boost::asio::awaitable<std::shared_ptr<TcpLink>> OpenAsync(std::shared_ptr<const BlockEnv> env,
                                                                    std::int32_t port, bool useTls,
                                                                    std::uint32_t key, bool sendHello,
                                                                    dravin::StopToken token);

  // How long a reconnecting block lets one opening take: an agent that
  // accepts the connection and then stays silent (in the TLS handshake
  // above all) would otherwise hold the block in that opening for good.
  static constexpr std::chrono::seconds OpeningLimit{15};

  // OpenAsync, ended also once `limit` has passed on env->Clock's time
  // source. Running out of time fails as a stop that is not `token`'s:
  // dravin::OperationCanceledException while `token` has not stopped.
  static boost::asio::awaitable<std::shared_ptr<TcpLink>> OpenWithinAsync(std::shared_ptr<const BlockEnv> env,
                                                                          std::int32_t port, bool useTls,
                                                                          std::uint32_t key, bool sendHello,
                                                                          std::chrono::nanoseconds limit,
                                                                          dravin::StopToken token);

  // Whether `certificate`'s SubjectPublicKeyInfo hashes (SHA-256) to `pin`,
  // compared in fixed time. Nothing else of the certificate counts; a null
  // certificate never matches.
  static bool PinMatches(const X509* certificate, std::span<const std::uint8_t, 32> pin);

  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;
  // Dispose().
  ~TcpLink();

  // The strand of the stream; run its reads and writes there.
  const Strand& Executor() const noexcept { return strand_; }
  // The TLS stream when TLS is used, else the plain one.
  TcpDataStream& Stream() noexcept { return *stream_; }
  // The connected socket, for kernel statistics.
  TcpDataStream::TcpSocket& Socket() noexcept { return stream_->Socket(); }
  // Microseconds from the start of the connect to the established connection.
  std::int64_t TcpUs() const noexcept { return tcpUs_; }
  // Microseconds of the TLS handshake; none without TLS.
  std::optional<std::int64_t> TlsUs() const noexcept { return tlsUs_; }

  // Closes the TLS session and the connection; repeating it does nothing.
  // Call it once the link's reads and writes have ended (or from its strand).
  void Dispose() noexcept;

 private:
  TcpLink(Strand strand, std::unique_ptr<TcpDataStream> stream) noexcept
      : strand_(std::move(strand)), stream_(std::move(stream)) {}

  static boost::asio::awaitable<std::shared_ptr<TcpLink>> OpenOnStrandAsync(Strand strand,
                                                                            std::shared_ptr<const BlockEnv> env,
                                                                            std::int32_t port, bool useTls,
                                                                            std::uint32_t key, bool sendHello,
                                                                            dravin::StopToken token);

  Strand strand_;
  std::unique_ptr<TcpDataStream> stream_;
  std::int64_t tcpUs_ = 0;
  std::optional<std::int64_t> tlsUs_;
};

}  // namespace varnel
