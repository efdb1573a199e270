/*
 * Runs the server end of WebSocket connections for tests, joining blocking test threads to
 * coroutines on an I/O thread. An accepted socket gets a shared WsConnectionState and a WsSession,
 * whose Serve goes through optional TLS, the HTTP request and the upgrade, then publishes the
 * state for Accept and lets ReadLoop fill the inbox. Calls on the handle travel the other way as
 * WsOp entries, which WriteLoop performs in order and answers through a promise. The two sides
 * meet in the state, where the handle waits under Mutex for what the session changes through
 * Update. A connection has ended only when its reader and its writer are both idle.
 */
#include "support/loopback_ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <type_traits>

#include "support/loopback_connection.hpp"

namespace dravin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of being thrown, so each await below has to
// look at its `ec`.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr const char* kNotAnUpgrade = "expected a WebSocket upgrade";
}  // namespace

namespace detail {

struct WsOp {
  enum class Kind { Message, Ping, Close };
  Kind OpKind = Kind::Message;
  WsMessage Message;
  // Zero writes the message in one call; anything else is the largest payload of one frame.
  std::size_t FragmentBytes = 0;
  std::uint16_t Code = 0;
  std::string Text;  // ping payload or close reason
  // Shared because a promise cannot be copied: the waiting side and the queued operation can both
  // hold it, whichever is done first.
  std::shared_ptr<std::promise<bool>> Done = std::make_shared<std::promise<bool>>();
};

// The I/O side of one connection; lives on the server's thread only.
class WsSessionBase {
 public:
  virtual ~WsSessionBase() = default;
  virtual void Enqueue(WsOp op) = 0;
  virtual void Abort() = 0;
  virtual void Wake() = 0;
  virtual void Stop() = 0;
};

struct WsConnectionState : ConnectionState<WsSessionBase> {
  WsConnectionState(asio::any_io_executor executor, bool autoReplyPings)
      : ConnectionState(std::move(executor)), AutoReplyPings(autoReplyPings) {}

  const bool AutoReplyPings;
  // Set on the server's thread before the connection is handed out, fixed after.
  WsHttpRequest Request;
  std::string Target;

  std::deque<WsMessage> Inbox;
  std::optional<WsCloseInfo> ClientClose;
  // Number of test calls now inside a wait. It matters only without AutoReplyPings, when ReadLoop
  // starts a read only while this is above zero.
  int Demand = 0;
  std::size_t Pings = 0;
  std::size_t Pongs = 0;

  bool HasDemand() const {
    std::lock_guard lock(Mutex);
    return Demand > 0;
  }
};

}  // namespace detail

using detail::WsConnectionState;
using detail::WsOp;
using detail::WsSessionBase;

// ---------------------------------------------------------------------------
// Server internals

struct LoopbackWsServer::Impl {
  explicit Impl(LoopbackWsServerOptions opts)
      : options(std::move(opts)),
        ssl(options.Tls ? std::optional<asio::ssl::context>(MakeServerContext(*options.Tls))
                        : std::nullopt),
        core(options.BindAddress, options.Port) {}

  void StartSession(tcp::socket socket);

  void RecordTarget(std::string target) {
    std::lock_guard lock(core.Mutex);
    targets.push_back(std::move(target));
  }

  // Has to stay the first member: `ssl` and `core` are both initialised from it.
  const LoopbackWsServerOptions options;
  std::optional<asio::ssl::context> ssl;
  detail::LoopbackServerCore<WsServerConnection, WsConnectionState, WsSessionBase> core;

  // Under core.Mutex.
  std::vector<std::string> targets;
};

namespace {

template <bool Tls>
using WsStream = std::conditional_t<Tls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

template <bool Tls>
class WsSession final : public WsSessionBase, public std::enable_shared_from_this<WsSession<Tls>> {
 public:
  // The stream arguments are the socket and the TLS context for wss, the socket alone for ws.
  // `wake_` takes its executor from `ws_`, so `ws_` must be declared before it.
  template <class... StreamArgs>
  WsSession(LoopbackWsServer::Impl& server, std::shared_ptr<WsConnectionState> state,
            StreamArgs&&... streamArgs)
      : server_(server),
        state_(std::move(state)),
        ws_(std::forward<StreamArgs>(streamArgs)...),
        wake_(ws_.get_executor()) {}

  // Static with an owning `self`, so that the coroutine frame keeps the session alive while it is
  // suspended.
  static asio::awaitable<void> Run(std::shared_ptr<WsSession> self) {
    try {
      co_await self->Serve();
    } catch (...) {
      // A fixture failure shows up as the connection ending.
    }
    self->readerDone_ = true;
    // With a write still in progress the ending is left to WriteLoop, which sees `readerDone_` and
    // calls Finish itself.
    if (!self->writing_) self->Finish();
  }

  void Enqueue(WsOp op) override {
    ops_.push_back(std::move(op));
    // A running WriteLoop will reach the new entry by itself. Starting a second one would put two
    // writes on the stream at once, which Beast does not allow.
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), WriteLoop(this->shared_from_this()), asio::detached);
  }

  void Abort() override {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // Lingering for zero seconds turns the close into a reset that drops unsent data. It must be
    // set before Stop closes the socket.
    socket.set_option(tcp::socket::linger(true, 0), ignored);
    Stop();
  }

  void Wake() override { wake_.cancel(); }

  void Stop() override {
    // Set before the wake-up so that a parked ReadLoop finds it and leaves. Closing the socket
    // makes reads and writes in progress complete with an error, which ends their loops too.
    stopped_ = true;
    wake_.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  asio::awaitable<void> Serve() {
    auto& lowest = beast::get_lowest_layer(ws_);
    // One deadline covers both the TLS handshake and the request read, so a client that connects
    // and stays silent is dropped after kFixtureWait.
    lowest.expires_after(kFixtureWait);
    if constexpr (Tls) {
      auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, kUse);
      if (ec) {
        server_.core.CountFailed();
        co_return;
      }
    }
    beast::flat_buffer buffer;
    WsHttpRequest request;
    if (auto [ec, n] = co_await http::async_read(ws_.next_layer(), buffer, request, kUse); ec) {
      server_.core.CountFailed();
      co_return;
    }
    server_.RecordTarget(std::string(request.target()));

    std::optional<WsHttpResponse> refusal;
    // The hook is asked first, even for a request that is no upgrade, so its response takes the
    // place of the plain 400 below.
    if (server_.options.OnUpgradeRequest) refusal = server_.options.OnUpgradeRequest(request);
    if (!refusal && !websocket::is_upgrade(request)) {
      refusal.emplace(http::status::bad_request, request.version());
      refusal->body() = kNotAnUpgrade;
    }
    if (refusal) {
      server_.core.CountFailed();
      co_await Refuse(std::move(*refusal), request.version());
      co_return;
    }

    // The TCP stream's own timer must be off before the WebSocket layer's timeouts take over.
    // Those bound the opening and closing handshakes, while an idle connection may stay open for
    // as long as a test likes and no keep-alive pings are sent.
    lowest.expires_never();
    ws_.set_option(websocket::stream_base::timeout{kFixtureWait, websocket::stream_base::none(), false});
    ws_.read_message_max(server_.options.ReadMessageMax);
    // Otherwise Beast could split a large message by itself, and the frames on the wire would not
    // be those the test asked for.
    ws_.auto_fragment(false);
    // Beast calls this from inside a read, so frames are counted only while one is running. It
    // captures the state and not an owning pointer to the session, which would then keep itself
    // alive through its own stream.
    ws_.control_callback([state = state_](websocket::frame_type kind, std::string_view) {
      state->Update([&] {
        if (kind == websocket::frame_type::ping) ++state->Pings;
        if (kind == websocket::frame_type::pong) ++state->Pongs;
      });
    });
    if (auto [ec] = co_await ws_.async_accept(request, kUse); ec) {
      server_.core.CountFailed();
      co_return;
    }
    // Both fields are read without a lock by the handle, so they must be complete before Publish.
    // The target is copied first because the next line moves the request away.
    state_->Target = std::string(request.target());
    state_->Request = std::move(request);
    server_.core.Publish(state_);
    co_await ReadLoop();
  }

  asio::awaitable<void> Refuse(WsHttpResponse response, unsigned version) {
    response.version(version);
    response.keep_alive(false);
    response.prepare_payload();
    if (auto [ec, n] = co_await http::async_write(ws_.next_layer(), response, kUse); ec) co_return;
    // Half-close and drain until the client closes too, so that the answer
    // is not lost to a reset.
    auto& lowest = beast::get_lowest_layer(ws_);
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest.expires_after(kFixtureWait);
    std::array<char, 512> sink{};
    // Ends when the client closes or when the deadline just set runs out.
    for (;;) {
      auto [ec, n] = co_await lowest.async_read_some(asio::buffer(sink), kUse);
      if (ec) break;
    }
  }

  asio::awaitable<void> ReadLoop() {
    for (;;) {
      if (!state_->AutoReplyPings) {
        // The timer never fires by itself; Wake or Stop cancels it and the conditions are looked
        // at again. For example, at Demand 0 the reader parks, Receive raises it to 1 and posts
        // Wake, and the cancelled wait leads on to a read. Demand is looked at between messages,
        // not during a read.
        while (!stopped_ && !state_->HasDemand()) {
          wake_.expires_at(asio::steady_timer::time_point::max());
          co_await wake_.async_wait(kUse);
        }
      }
      if (stopped_) co_return;
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, kUse);
      if (ec) {
        // This error means that a close handshake took place, so there is a reason to keep. After
        // other errors, such as a reset, ClientClose is left as it was.
        if (ec == websocket::error::closed) RecordClientClose();
        co_return;
      }
      const auto data = buffer.cdata();
      // A flat buffer holds the whole message in one contiguous piece, so one pointer and a size
      // describe it.
      const auto* first = static_cast<const std::uint8_t*>(data.data());
      WsMessage message{ws_.got_text() ? WsMessageKind::Text : WsMessageKind::Binary,
                        std::vector<std::uint8_t>(first, first + data.size())};
      state_->Update([&] { state_->Inbox.push_back(std::move(message)); });
    }
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<WsSession> self) {
    while (!self->ops_.empty()) {
      WsOp op = std::move(self->ops_.front());
      self->ops_.pop_front();
      bool ok = false;
      try {
        ok = co_await self->Perform(op);
      } catch (...) {
        ok = false;  // e.g. a ping payload or close reason over the frame limit
      }
      op.Done->set_value(ok);
    }
    // Nothing is awaited between finding the queue empty and this line, so an Enqueue on the same
    // thread cannot slip in between and leave its entry without a writer.
    self->writing_ = false;
    if (self->readerDone_) self->Finish();
  }

  asio::awaitable<bool> Perform(const WsOp& op) {
    switch (op.OpKind) {
      case WsOp::Kind::Message: {
        const auto& bytes = op.Message.Bytes;
        ws_.text(op.Message.Kind == WsMessageKind::Text);
        // An empty message must take this path too, since the loop below would not send a single
        // frame for it.
        if (op.FragmentBytes == 0 || bytes.size() <= op.FragmentBytes) {
          auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), kUse);
          co_return !ec;
        }
        for (std::size_t offset = 0; offset < bytes.size();) {
          const std::size_t length = std::min(op.FragmentBytes, bytes.size() - offset);
          // Marks the final frame. Ten bytes in fragments of 4 go out at offsets 0, 4 and 8 with
          // lengths 4, 4 and 2, and only the third is final.
          const bool last = offset + length == bytes.size();
          auto [ec, n] =
              co_await ws_.async_write_some(last, asio::buffer(bytes.data() + offset, length), kUse);
          if (ec) co_return false;
          offset += length;
        }
        co_return true;
      }
      case WsOp::Kind::Ping: {
        auto [ec] = co_await ws_.async_ping(websocket::ping_data(op.Text.data(), op.Text.size()), kUse);
        co_return !ec;
      }
      case WsOp::Kind::Close: {
        // Completes after the client's close frame has come in, so the reason recorded next is the
        // client's and not the one sent here.
        auto [ec] = co_await ws_.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(op.Code), op.Text), kUse);
        if (!ec) RecordClientClose();
        co_return !ec;
      }
    }
    co_return false;
  }

  void RecordClientClose() {
    const auto& reason = ws_.reason();
    state_->Update([&] {
      // ReadLoop and a Close operation can both get here for the same handshake; the first record
      // stands.
      if (!state_->ClientClose)
        state_->ClientClose = WsCloseInfo{static_cast<std::uint16_t>(reason.code),
                                          std::string(reason.reason.data(), reason.reason.size())};
    });
  }

  // Runs once both the reader and the writer are idle, so that a close in
  // progress is never cut short.
  void Finish() {
    // Can be reached again when an operation is queued after the connection ended: WriteLoop then
    // runs once more and calls this at its end.
    if (finished_) return;
    finished_ = true;
    // The socket is closed before Ended is set, so a test released by WaitForEnd finds the
    // connection already gone.
    Stop();
    state_->Update([&] { state_->Ended = true; });
  }

  // Only a reference, so Impl has to outlive the session's use of it.
  LoopbackWsServer::Impl& server_;
  const std::shared_ptr<WsConnectionState> state_;
  WsStream<Tls> ws_;
  asio::steady_timer wake_;
  std::deque<WsOp> ops_;
  // These flags and the queue have no lock; they rely on being touched on the server's thread
  // alone.
  bool writing_ = false;
  bool readerDone_ = false;
  bool stopped_ = false;
  bool finished_ = false;
};

}  // namespace

void LoopbackWsServer::Impl::StartSession(tcp::socket socket) {
  auto state = std::make_shared<WsConnectionState>(core.Context().get_executor(), options.AutoReplyPings);
  // Comes before the launch because the socket is moved into the session there.
  core.Register(state, socket);
  if (ssl)
    core.Launch(state, std::make_shared<WsSession<true>>(*this, state, std::move(socket), *ssl));
  else
    core.Launch(state, std::make_shared<WsSession<false>>(*this, state, std::move(socket)));
}

// ---------------------------------------------------------------------------
// Public types

WsMessage WsMessage::FromText(std::string_view text) {
  return WsMessage{WsMessageKind::Text, std::vector<std::uint8_t>(text.begin(), text.end())};
}

WsMessage WsMessage::FromBytes(std::span<const std::uint8_t> bytes) {
  return WsMessage{WsMessageKind::Binary, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

namespace {

// A test waiting to read; without automatic ping replies the server reads
// only while one is counted.
class DemandScope {
 public:
  explicit DemandScope(WsConnectionState& state) : state_(state) {
    bool first = false;
    {
      std::lock_guard lock(state_.Mutex);
      // Only the step from 0 to 1 needs a wake-up: with a higher count the reader has been woken
      // already or is about to be.
      first = ++state_.Demand == 1;
    }
    if (first && !state_.AutoReplyPings)
      state_.Post([](WsSessionBase* session) {
        if (session != nullptr) session->Wake();
      });
  }
  ~DemandScope() {
    std::lock_guard lock(state_.Mutex);
    --state_.Demand;
  }
  DemandScope(const DemandScope&) = delete;
  DemandScope& operator=(const DemandScope&) = delete;

 private:
  WsConnectionState& state_;
};

}  // namespace

WsServerConnection::WsServerConnection(std::shared_ptr<detail::WsConnectionState> state)
    : state_(std::move(state)) {}

WsServerConnection::~WsServerConnection() = default;

const std::string& WsServerConnection::Target() const noexcept { return state_->Target; }
const WsHttpRequest& WsServerConnection::Request() const noexcept { return state_->Request; }

std::optional<WsMessage> WsServerConnection::Receive(Timeout timeout) {
  // Must be declared before the lock. Its constructor and destructor take the same Mutex, and
  // locals are destroyed in reverse order, so the lock is released before the count goes down; the
  // other order would deadlock.
  DemandScope demand(*state_);
  std::unique_lock lock(state_->Mutex);
  state_->Changed.wait_for(lock, timeout, [&] {
    return !state_->Inbox.empty() || state_->Ended || !state_->Reachable;
  });
  // Looks at the inbox and not at why the wait ended, so messages that came in before the
  // connection ended can still be fetched one by one.
  if (state_->Inbox.empty()) return std::nullopt;
  WsMessage message = std::move(state_->Inbox.front());
  state_->Inbox.pop_front();
  return message;
}

bool WsServerConnection::Send(const WsMessage& message, Timeout timeout) {
  WsOp op;
  op.Message = message;
  return detail::SubmitOp(*state_, std::move(op), timeout);
}

bool WsServerConnection::SendText(std::string_view text, Timeout timeout) {
  return Send(WsMessage::FromText(text), timeout);
}

bool WsServerConnection::SendBinary(std::span<const std::uint8_t> bytes, Timeout timeout) {
  return Send(WsMessage::FromBytes(bytes), timeout);
}

bool WsServerConnection::SendFragmented(const WsMessage& message, std::size_t fragmentBytes,
                                        Timeout timeout) {
  WsOp op;
  op.Message = message;
  // Zero would mean "do not fragment" to Perform, so it is raised to frames of one byte.
  op.FragmentBytes = std::max<std::size_t>(fragmentBytes, 1);
  return detail::SubmitOp(*state_, std::move(op), timeout);
}

bool WsServerConnection::Ping(std::string_view payload, Timeout timeout) {
  WsOp op;
  op.OpKind = WsOp::Kind::Ping;
  // Copied, as the operation may still be queued after this call has timed out. A payload over the
  // 125 bytes of a control frame makes the result false.
  op.Text = std::string(payload);
  return detail::SubmitOp(*state_, std::move(op), timeout);
}

bool WsServerConnection::Close(std::uint16_t code, std::string_view reason, Timeout timeout) {
  WsOp op;
  op.OpKind = WsOp::Kind::Close;
  op.Code = code;
  op.Text = std::string(reason);
  return detail::SubmitOp(*state_, std::move(op), timeout);
}

void WsServerConnection::Abort() { detail::PostAbort(*state_); }

std::optional<WsCloseInfo> WsServerConnection::WaitForClientClose(Timeout timeout) {
  // A close frame is noticed only by reading, so waiting for one has to count as demand, as in
  // Receive.
  DemandScope demand(*state_);
  std::unique_lock lock(state_->Mutex);
  state_->Changed.wait_for(lock, timeout, [&] {
    return state_->ClientClose.has_value() || state_->Ended || !state_->Reachable;
  });
  return state_->ClientClose;
}

bool WsServerConnection::WaitForEnd(Timeout timeout) {
  // Without demand a parked reader would not notice the client going away.
  DemandScope demand(*state_);
  std::unique_lock lock(state_->Mutex);
  return state_->Changed.wait_for(lock, timeout, [&] { return state_->Ended; });
}

std::size_t WsServerConnection::PingsReceived() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Pings;
}

std::size_t WsServerConnection::PongsReceived() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Pongs;
}

LoopbackWsServer::LoopbackWsServer(LoopbackWsServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // The handler holds a plain pointer to Impl, which stays at the same heap address until the
  // destructor has called Shutdown.
  impl_->core.Start([impl = impl_.get()](tcp::socket socket) { impl->StartSession(std::move(socket)); });
}

LoopbackWsServer::~LoopbackWsServer() { impl_->core.Shutdown(); }

std::uint16_t LoopbackWsServer::Port() const noexcept { return impl_->core.Local().port(); }

bool LoopbackWsServer::IsTls() const noexcept { return impl_->ssl.has_value(); }

std::string LoopbackWsServer::Url(std::string_view target) const {
  const auto address = LoopbackAddress(impl_->options.BindAddress);
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(IsTls() ? "wss://" : "ws://") + host + ":" + std::to_string(Port()) +
         std::string(target);
}

std::shared_ptr<WsServerConnection> LoopbackWsServer::Accept(Timeout timeout) {
  return impl_->core.Accept(timeout);
}

std::vector<std::string> LoopbackWsServer::Targets() const {
  std::lock_guard lock(impl_->core.Mutex);
  return impl_->targets;
}

std::size_t LoopbackWsServer::FailedHandshakes() const { return impl_->core.Failed(); }

}  // namespace dravin::testing
