/*
 * Runs the server end of TLS connections on an I/O thread and offers each one to a test through
 * blocking calls. Every accepted socket gets a session that does the optional plain read and the
 * handshake, publishes the shared connection state, then moves decrypted bytes into an inbox. The
 * test's handle takes bytes from that inbox under the state's mutex, and hands writes and closes
 * to the session as queued operations. Reader and writer are separate coroutines, and whichever
 * finishes last tears the connection down.
 */
#include "support/loopback_tls_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "support/loopback_connection.hpp"

namespace dravin::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Awaits return the error code as a tuple element instead of throwing, so a broken connection is
// an ordinary branch below.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
}  // namespace

namespace detail {

struct TlsOp {
  enum class Kind { Write, Close };
  Kind OpKind = Kind::Write;
  std::vector<std::uint8_t> Bytes;
  // Held by shared pointer so that the submitter and the session's queue can each keep it,
  // whichever lets go first.
  std::shared_ptr<std::promise<bool>> Done = std::make_shared<std::promise<bool>>();
};

// The I/O side of one connection; lives on the server's thread only.
class TlsSessionBase {
 public:
  virtual ~TlsSessionBase() = default;
  virtual void Enqueue(TlsOp op) = 0;
  virtual void Abort() = 0;
  virtual void Stop() = 0;
};

struct TlsConnectionState : ConnectionState<TlsSessionBase> {
  using ConnectionState::ConnectionState;

  // Set on the server's thread before the connection is handed out, fixed after.
  std::vector<std::uint8_t> PreHandshake;
  tcp::endpoint Remote;

  // Inbox and ClientEnded are changed through Update and read under Mutex. ClientEnded means the
  // client stopped sending; Ended is set separately, once the session is torn down.
  std::deque<std::uint8_t> Inbox;
  bool ClientEnded = false;
};

}  // namespace detail

using detail::TlsConnectionState;
using detail::TlsOp;
using detail::TlsSessionBase;

struct LoopbackTlsServer::Impl {
  explicit Impl(LoopbackTlsServerOptions opts)
      : options(std::move(opts)), ssl(MakeServerContext(options.Certificate)), core(options.BindAddress) {}

  void StartSession(tcp::socket socket);

  // Must stay ahead of ssl and core: both are built from it, and members are initialised in the
  // order of their declaration.
  const LoopbackTlsServerOptions options;
  asio::ssl::context ssl;
  detail::LoopbackServerCore<TlsServerConnection, TlsConnectionState, TlsSessionBase> core;

  // Under core.Mutex.
  std::vector<std::vector<std::uint8_t>> preHandshakeReads;
  std::size_t refused = 0;
};

namespace {

// Closing the socket cancels a pending read, and a read begun on a closed socket finds a bad
// descriptor. Either code means this side ended the connection, so it says nothing about the
// client.
bool IsOwnClose(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

class TlsSession final : public TlsSessionBase, public std::enable_shared_from_this<TlsSession> {
 public:
  TlsSession(LoopbackTlsServer::Impl& server, std::shared_ptr<TlsConnectionState> state,
             tcp::socket socket)
      : server_(server),
        state_(std::move(state)),
        stream_(std::move(socket), server.ssl),
        deadline_(stream_.get_executor()) {}

  // The owning pointer in the coroutine's frame keeps the session alive. If a write is still
  // running when the reader ends, the teardown is left to WriteLoop.
  static asio::awaitable<void> Run(std::shared_ptr<TlsSession> self) {
    try {
      co_await self->Serve();
    } catch (...) {
      // A fixture failure shows up as the connection ending.
    }
    self->readerDone_ = true;
    if (!self->writing_) co_await self->Finish();
  }

  // Starts a write loop only when none is running, since two overlapping async_write calls on one
  // stream are not allowed. Two writes queued back to back share one loop, which sends the second
  // after the first completes.
  void Enqueue(TlsOp op) override {
    ops_.push_back(std::move(op));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(stream_.get_executor(), WriteLoop(shared_from_this()), asio::detached);
  }

  void Abort() override {
    boost::system::error_code ignored;
    // Linger with zero seconds makes the close discard unsent data and send RST instead of FIN. It
    // has to be set before Stop closes the socket.
    stream_.lowest_layer().set_option(tcp::socket::linger(true, 0), ignored);
    Stop();
  }

  void Stop() override {
    deadline_.cancel();
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  asio::awaitable<void> Serve() {
    // The pre-handshake read and the handshake share one deadline.
    deadline_.expires_after(kFixtureWait);
    // The weak pointer keeps a pending timer from prolonging the session's life. A cancelled wait
    // arrives with an error and does nothing; a real expiry closes the socket, which makes the
    // awaited read or handshake fail.
    deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->Stop();
    });

    if (const std::size_t count = server_.options.PreHandshakeBytes; count > 0) {
      std::vector<std::uint8_t> bytes(count);
      // Reads below the TLS layer and completes only with all the bytes. With a count of 4, a
      // client that sends 3 and closes is counted as failed, not refused.
      auto [ec, n] = co_await asio::async_read(stream_.next_layer(), asio::buffer(bytes), kUse);
      if (ec) {
        server_.core.CountFailed();
        co_return;
      }
      const bool admitted =
          !server_.options.AdmitPreHandshake || server_.options.AdmitPreHandshake(bytes);
      // Recorded before the refusal takes effect, so refused attempts are listed as well.
      server_.core.Update([&] {
        server_.preHandshakeReads.push_back(bytes);
        if (!admitted) ++server_.refused;
      });
      if (!admitted) co_return;
      state_->PreHandshake = std::move(bytes);
    }

    if (auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kUse); ec) {
      server_.core.CountFailed();
      co_return;
    }
    // An established connection may stay idle for longer than the handshake may take. After
    // Publish the test can hold the connection, so PreHandshake, which is read without a lock,
    // must already be set.
    deadline_.cancel();
    server_.core.Publish(state_);
    co_await ReadLoop();
  }

  asio::awaitable<void> ReadLoop() {
    std::array<std::uint8_t, 16384> chunk{};
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), kUse);
      // Stored before the error is looked at, so bytes that come together with an ending are kept.
      if (n > 0) state_->Update([&] { state_->Inbox.insert(state_->Inbox.end(), chunk.begin(), chunk.begin() + n); });
      if (!ec) continue;
      // Asio reports eof for a close_notify, while a TCP end without one comes as a truncated
      // stream. Only the first makes Finish answer in kind.
      politeEnd_ = ec == asio::error::eof;
      if (!IsOwnClose(ec)) state_->Update([&] { state_->ClientEnded = true; });
      co_return;
    }
  }

  // Operations that arrive during an await join the queue and are served by this same loop.
  // Nothing suspends between finding the queue empty and clearing writing_, so no operation can be
  // stranded there.
  static asio::awaitable<void> WriteLoop(std::shared_ptr<TlsSession> self) {
    while (!self->ops_.empty()) {
      TlsOp op = std::move(self->ops_.front());
      self->ops_.pop_front();
      bool ok = false;
      // An exception counts as a failed operation: its promise is still fulfilled and the loop
      // goes on.
      try {
        ok = co_await self->Perform(op);
      } catch (...) {
        ok = false;
      }
      op.Done->set_value(ok);
    }
    self->writing_ = false;
    if (self->readerDone_) co_await self->Finish();
  }

  asio::awaitable<bool> Perform(const TlsOp& op) {
    if (op.OpKind == TlsOp::Kind::Write) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(op.Bytes), kUse);
      co_return !ec;
    }
    co_return co_await SendCloseNotify();
  }

  // Sends close_notify without waiting for the client's, then ends our half
  // of the TCP connection.
  asio::awaitable<bool> SendCloseNotify() {
    SSL* ssl = stream_.native_handle();
    // Marks the client's close_notify as already received, so async_shutdown completes once ours
    // is sent instead of waiting for a reply.
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    auto [ec] = co_await stream_.async_shutdown(kUse);
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    co_return !ec;
  }

  // Runs once both the reader and the writer are idle. A client that ended
  // with close_notify gets ours back, as a real peer would send.
  asio::awaitable<void> Finish() {
    // An operation queued after the teardown would start a new write loop, fail on the closed
    // socket and come here again.
    if (finished_) co_return;
    finished_ = true;
    if (politeEnd_) co_await SendCloseNotify();
    Stop();
    state_->Update([&] { state_->Ended = true; });
  }

  LoopbackTlsServer::Impl& server_;
  const std::shared_ptr<TlsConnectionState> state_;
  asio::ssl::stream<tcp::socket> stream_;
  asio::steady_timer deadline_;
  std::deque<TlsOp> ops_;
  bool writing_ = false;
  bool readerDone_ = false;
  bool politeEnd_ = false;
  bool finished_ = false;
};

}  // namespace

void LoopbackTlsServer::Impl::StartSession(tcp::socket socket) {
  auto state = std::make_shared<TlsConnectionState>(core.Context().get_executor());
  boost::system::error_code ignored;
  // Read while the socket is still here, before it moves into the session. If the client has
  // already gone, the endpoint is left default-constructed.
  state->Remote = socket.remote_endpoint(ignored);
  core.Register(state, socket);
  core.Launch(state, std::make_shared<TlsSession>(*this, state, std::move(socket)));
}

TlsServerConnection::TlsServerConnection(std::shared_ptr<detail::TlsConnectionState> state)
    : state_(std::move(state)) {}

TlsServerConnection::~TlsServerConnection() = default;

const std::vector<std::uint8_t>& TlsServerConnection::PreHandshake() const noexcept {
  return state_->PreHandshake;
}

const tcp::endpoint& TlsServerConnection::Remote() const noexcept { return state_->Remote; }

// The inbox is checked again after the wait, whatever ended it. With 5 bytes there and a count of
// 8, a client close gives none and leaves the 5, which a later call for 5 gets at once.
std::optional<std::vector<std::uint8_t>> TlsServerConnection::ReadExactly(std::size_t count,
                                                                          Timeout timeout) {
  std::unique_lock lock(state_->Mutex);
  state_->Changed.wait_for(lock, timeout, [&] {
    return state_->Inbox.size() >= count || state_->ClientEnded || state_->Ended ||
           !state_->Reachable;
  });
  if (state_->Inbox.size() < count) return std::nullopt;
  const auto end = state_->Inbox.begin() + static_cast<std::ptrdiff_t>(count);
  std::vector<std::uint8_t> bytes(state_->Inbox.begin(), end);
  state_->Inbox.erase(state_->Inbox.begin(), end);
  return bytes;
}

bool TlsServerConnection::Write(std::span<const std::uint8_t> bytes, Timeout timeout) {
  TlsOp op;
  // Copied because the caller's span may be gone before the session gets to the operation.
  op.Bytes.assign(bytes.begin(), bytes.end());
  return detail::SubmitOp(*state_, std::move(op), timeout);
}

bool TlsServerConnection::Close(Timeout timeout) {
  TlsOp op;
  op.OpKind = TlsOp::Kind::Close;
  return detail::SubmitOp(*state_, std::move(op), timeout);
}

void TlsServerConnection::Abort() { detail::PostAbort(*state_); }

// Waits on ClientEnded alone: after an Abort from this side, with the client not ended before, it
// runs out the timeout and returns false.
bool TlsServerConnection::WaitForClientClose(Timeout timeout) {
  std::unique_lock lock(state_->Mutex);
  return state_->Changed.wait_for(lock, timeout, [&] { return state_->ClientEnded; });
}

LoopbackTlsServer::LoopbackTlsServer(LoopbackTlsServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // The callback holds a raw pointer, so the destructor shuts the core down before impl_ is
  // released.
  impl_->core.Start([impl = impl_.get()](tcp::socket socket) { impl->StartSession(std::move(socket)); });
}

LoopbackTlsServer::~LoopbackTlsServer() { impl_->core.Shutdown(); }

std::uint16_t LoopbackTlsServer::Port() const noexcept { return impl_->core.Local().port(); }

tcp::endpoint LoopbackTlsServer::Endpoint() const { return impl_->core.Local(); }

std::shared_ptr<TlsServerConnection> LoopbackTlsServer::Accept(Timeout timeout) {
  return impl_->core.Accept(timeout);
}

std::vector<std::vector<std::uint8_t>> LoopbackTlsServer::PreHandshakeReads() const {
  std::lock_guard lock(impl_->core.Mutex);
  // A copy, since the server's thread may append once the lock is released.
  return impl_->preHandshakeReads;
}

std::size_t LoopbackTlsServer::Refused() const {
  std::lock_guard lock(impl_->core.Mutex);
  return impl_->refused;
}

std::size_t LoopbackTlsServer::FailedHandshakes() const { return impl_->core.Failed(); }

}  // namespace dravin::testing
