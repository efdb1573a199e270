// The RPC session over the real transports on loopback: the WebSocket one,
// the TLS frame one, and the sealing one around the WebSocket, with the far
// side played by the loopback servers from the test thread.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "dravin/link/secure_transport.hpp"
#include "dravin/link/tls_frame_transport.hpp"
#include "dravin/link/ws_transport.hpp"
#include "dravin/rpc/rpc_session.hpp"
#include "link/link_test_helpers.hpp"
#include "link/stalled_tls_peer.hpp"
#include "link/watched_web_socket.hpp"
#include "support/loopback_tls_server.hpp"
#include "support/loopback_ws_server.hpp"
#include "support/manual_time_provider.hpp"
#include "support/test_certificates.hpp"

namespace dravin {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::AwaitOn;
using testing::Eventually;
using testing::LoopbackWsServer;
using testing::ManualTimeProvider;
using testing::TestPki;
using testing::WatchedWebSocket;
using RawResult = Result<std::optional<boost::json::value>>;

struct TextParams {
  std::string Text;
  static constexpr auto JsonMembers = std::make_tuple(json::Member("text", &TextParams::Text));
};
constexpr JsonTypeInfo<TextParams> kText{};

// The side in an entry is the one that sends the method: the node's router handles the Server
// entries, while the session under test sends "t.ask". The table is a local static, so the
// returned reference stays good for the router.
const MethodTable& Table() {
  static const MethodTable table({
      MethodSpec::Request("t.echo", RpcSide::Server),
      MethodSpec::Request("t.slow", RpcSide::Server),
      MethodSpec::Notification("t.note", RpcSide::Server),
      MethodSpec::Request("t.ask", RpcSide::Node),
  });
  return table;
}

// Handlers write here from pool threads while the test thread reads, so Handled is touched only
// under the mutex. Seen returns a copy, which the test can compare without holding the lock.
struct Ctx {
  std::mutex Mutex;
  std::vector<std::string> Handled;
  std::shared_ptr<AsyncEvent> SlowGate = std::make_shared<AsyncEvent>();

  void Note(std::string text) {
    std::lock_guard lock(Mutex);
    Handled.push_back(std::move(text));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(Mutex);
    return Handled;
  }
};
using Session = RpcSession<Ctx>;

// The handlers note their call before doing anything else, so Ctx::Seen tells the test that a
// handler has begun, even one that is still waiting.
std::shared_ptr<const Session::Router> MakeRouter() {
  auto router = std::make_shared<Session::Router>(RpcSide::Node, Table());
  router->On("t.echo", kText, kText,
             [](Ctx& ctx, TextParams p, StopToken) -> awaitable<Result<TextParams>> {
               ctx.Note("echo:" + p.Text);
               co_return Result<TextParams>::Ok(p);
             })
      .On("t.slow", kText, kText,
          [](Ctx& ctx, TextParams p, StopToken stop) -> awaitable<Result<TextParams>> {
            ctx.Note("slow:" + p.Text);
            // The coroutine keeps its own reference, so the event outlives the wait even if the
            // context's pointer changes.
            auto gate = ctx.SlowGate;
            // Passing the stop token lets a stop end the wait without the gate being set.
            co_await gate->WaitAsync(stop);
            co_return Result<TextParams>::Ok(TextParams{"done"});
          })
      .OnNotify("t.note", kText, [](Ctx& ctx, TextParams p, StopToken) -> awaitable<void> {
        ctx.Note("note:" + p.Text);
        co_return;
      });
  return router;
}

// The texts are pasted in without escaping, so they must hold no quotes, backslashes or control
// characters.
std::string Request(std::int64_t id, const std::string& method, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":{"text":")" +
         text + R"("}})";
}
std::string Notice(const std::string& text) {
  return R"({"jsonrpc":"2.0","method":"t.note","params":{"text":")" + text + R"("}})";
}

// The far side of one connection, as the test thread plays it.
class FarEnd {
 public:
  virtual ~FarEnd() = default;
  virtual bool SendText(const std::string& text) = 0;
  virtual std::optional<std::string> ReceiveText() = 0;
  virtual bool Close() = 0;

  // The next message as JSON; null when none came.
  boost::json::value ReceiveJson() {
    // Null instead of an exception lets a test check is_object() and fail with a message before it
    // reaches for members.
    auto text = ReceiveText();
    return text ? boost::json::parse(*text) : boost::json::value();
  }
};

class WsFarEnd final : public FarEnd {
 public:
  explicit WsFarEnd(std::shared_ptr<testing::WsServerConnection> connection) : connection_(std::move(connection)) {}
  bool SendText(const std::string& text) override { return connection_->SendText(text); }
  std::optional<std::string> ReceiveText() override {
    auto message = connection_->Receive();
    if (!message) return std::nullopt;
    return message->Text();
  }
  bool Close() override { return connection_->Close(1000, "bye"); }

 private:
  std::shared_ptr<testing::WsServerConnection> connection_;
};

// Speaks the frame format by hand: an encoded header with kind and length, then the payload. It
// shares TlsFrameHeader with the transport, so it checks the exchange and not the header layout
// itself.
class TlsFarEnd final : public FarEnd {
 public:
  explicit TlsFarEnd(std::shared_ptr<testing::TlsServerConnection> connection)
      : connection_(std::move(connection)) {}
  bool SendText(const std::string& text) override {
    auto bytes = TlsFrameHeader::Encode(FrameKind::Text, static_cast<std::uint32_t>(text.size()));
    std::vector<std::uint8_t> frame(bytes.begin(), bytes.end());
    frame.insert(frame.end(), text.begin(), text.end());
    return connection_->Write(frame);
  }
  std::optional<std::string> ReceiveText() override {
    // The length is known only once the whole header is in, so a frame takes two exact reads; a
    // connection that ends during either gives none.
    auto header = connection_->ReadExactly(TlsFrameHeader::Size);
    if (!header) return std::nullopt;
    const auto decoded = TlsFrameHeader::Decode(std::span<const std::uint8_t, TlsFrameHeader::Size>(header->data(),
                                                                                                   header->size()));
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value; the
    // payload is still read after a mismatch.
    EXPECT_EQ(decoded.Kind, 0);
    auto payload = connection_->ReadExactly(decoded.Length);
    if (!payload) return std::nullopt;
    return std::string(payload->begin(), payload->end());
  }
  bool Close() override { return connection_->Close(); }

 private:
  std::shared_ptr<testing::TlsServerConnection> connection_;
};

// The transport, counting the session's receives: once one has returned,
// it no longer holds the transport's attention.
class ReceiveWatch final : public IRpcTransport {
 public:
  explicit ReceiveWatch(std::shared_ptr<IRpcTransport> inner) : inner_(std::move(inner)) {}

  awaitable<void> SendAsync(RpcFrame frame, StopToken stop) override {
    return inner_->SendAsync(std::move(frame), std::move(stop));
  }
  awaitable<std::optional<RpcFrame>> ReceiveAsync(StopToken stop) override {
    ++started_;
    // Counts in its destructor, so a receive that throws is counted like one that returns a frame.
    // The local is destroyed before the awaiting session resumes, so the end is counted before the
    // session can act on the frame.
    struct Ended {
      std::atomic<int>& Count;
      ~Ended() { ++Count; }
    } ended{ended_};
    // This method must be a coroutine, unlike the plain forwards around it: returning the inner
    // awaitable directly would destroy `ended` before the receive had even run.
    co_return co_await inner_->ReceiveAsync(std::move(stop));
  }
  awaitable<void> CloseAsync(std::string reason, StopToken stop) override {
    return inner_->CloseAsync(std::move(reason), std::move(stop));
  }
  awaitable<void> DisposeAsync() override { return inner_->DisposeAsync(); }

  // True once `receives` receives have returned and no other has begun.
  bool WaitForReaderIdleAfter(int receives) {
    // ended_ is read first. It can't exceed started_, so finding both equal to `receives` means no
    // receive was under way at the second read. Another may still begin later unless the session
    // is held up, which the caller has to arrange.
    return Eventually([&] { return ended_.load() == receives && started_.load() == receives; });
  }

 private:
  std::shared_ptr<IRpcTransport> inner_;
  std::atomic<int> started_{0};
  std::atomic<int> ended_{0};
};

class SessionOverLinks : public ::testing::Test {
 protected:
  // The session is disposed before the wait on run_, since disposing is what ends a loop whose
  // peer is still connected. A test that failed before Start has no session and skips both.
  void TearDown() override {
    if (session_) {
      AwaitOn(pool_.Executor(), session_->DisposeAsync());
      if (run_.Valid()) {
        EXPECT_TRUE(run_.WaitFor(testing::kFixtureWait));
      }
    }
  }

  // With `watch`, watchedSocket_ is the transport's socket.
  std::unique_ptr<WsTransport> OpenWs(LoopbackWsServer& server, bool watch = false) {
    // The extra authority matters for a TLS server; whether TLS is used comes from server.IsTls()
    // below.
    WebSocketConnectOptions options;
    options.ExtraTrustedCaPem = TestPki::Shared().Authority.Certificate().CertificatePem;
    std::unique_ptr<ClientWebSocket> socket;
    // Blocks until the connect has finished, before Accept is called, so the loopback server has
    // to answer the handshake without the test thread's help.
    AwaitOn(pool_.Executor(), ConnectInto(socket, pool_.Executor(), server.Port(), server.IsTls(), options));
    if (watch) {
      auto watched = std::make_unique<WatchedWebSocket>(std::move(socket));
      // Taken before the socket moves into the transport, which owns it from then on; the pointer
      // is good only as long as that transport lives.
      watchedSocket_ = watched.get();
      socket = std::move(watched);
    }
    auto connection = server.Accept();
    EXPECT_NE(connection, nullptr);
    far_ = std::make_unique<WsFarEnd>(connection);
    // The same connection as in far_, kept by its own type for what FarEnd does not offer: binary
    // messages and the ping count.
    wsConnection_ = connection;
    return std::make_unique<WsTransport>(std::move(socket), WsTransport::DefaultMaxMessageBytes, time_);
  }

  std::unique_ptr<TlsFrameTransport> OpenTls(testing::LoopbackTlsServer& server) {
    auto stream = std::make_unique<TlsFrameTransport::Stream>(pool_.Executor(), tlsContext_);
    stream->next_layer().connect(server.Endpoint());
    // Connect and handshake run blocking on the test thread. The stream is already bound to the
    // pool's executor, where the transport's asynchronous work runs later.
    stream->handshake(boost::asio::ssl::stream_base::client);
    auto connection = server.Accept();
    EXPECT_NE(connection, nullptr);
    far_ = std::make_unique<TlsFarEnd>(connection);
    return std::make_unique<TlsFrameTransport>(std::move(stream), TlsFrameTransport::DefaultMaxFrameBytes, time_);
  }

  // Takes its settings by value, so they live in the coroutine. `out` is a reference: the caller
  // must wait for the end, as OpenWs does, before its variable goes away.
  static awaitable<void> ConnectInto(std::unique_ptr<ClientWebSocket>& out, boost::asio::any_io_executor executor,
                                     std::uint16_t port, bool secure, WebSocketConnectOptions options) {
    out = co_await ClientWebSocket::ConnectAsync(std::move(executor), {secure, "127.0.0.1", port, "/rpc"}, {},
                                                 std::move(options));
  }

  // The empty stop token means nothing outside stops the loop: it ends when the link ends or
  // fails, or when TearDown disposes the session. Tests that use far_ open the link first, since
  // that is what sets it.
  void Start(std::shared_ptr<IRpcTransport> transport, std::optional<RpcSessionOptions> options = std::nullopt) {
    session_ = std::make_unique<Session>(std::move(transport), router_, ctx_, time_, options);
    run_ = Spawn(pool_.Executor(), session_->RunAsync({}));
  }

  // A request both ways, a notification, and the end when the peer closes.
  void ExchangeAndClose() {
    ASSERT_TRUE(far_->SendText(Request(1, "t.echo", "over the wire")));
    const auto reply = far_->ReceiveJson();
    ASSERT_TRUE(reply.is_object()) << "no reply";
    EXPECT_EQ(reply.at("id"), 1);
    EXPECT_EQ(reply.at("result").at("text"), "over the wire");

    // Spawned and not awaited, because the test thread itself has to play the peer that answers.
    auto ask = Spawn(pool_.Executor(), session_->RequestAsync("t.ask", boost::json::parse(R"({"q":1})")));
    const auto request = far_->ReceiveJson();
    ASSERT_TRUE(request.is_object()) << "no request";
    EXPECT_EQ(request.at("method"), "t.ask");
    // The session chose this id, so it is sent back exactly as received; that is how the answer
    // finds its request.
    ASSERT_TRUE(far_->SendText(R"({"jsonrpc":"2.0","id":)" + boost::json::serialize(request.at("id")) +
                               R"(,"result":"answered"})"));
    ASSERT_TRUE(ask.WaitFor(testing::kFixtureWait));
    EXPECT_EQ(*ask.Get().Value, boost::json::value("answered"));

    ASSERT_TRUE(far_->SendText(Notice("heard")));
    // A notification gets no reply, so the handler's note is the only sign that it arrived.
    ASSERT_TRUE(Eventually([&] { return ctx_.Seen().size() == 2; }));
    EXPECT_EQ(ctx_.Seen(), (std::vector<std::string>{"echo:over the wire", "note:heard"}));

    // Pending when the peer hangs up: the time-out failure at once.
    auto pending = Spawn(pool_.Executor(), session_->RequestAsync("t.ask", std::nullopt, {}, 1h));
    // Reading the request first proves that it has left. Otherwise the close could come before the
    // send, and the test would cover a different case.
    ASSERT_TRUE(far_->ReceiveText());
    ASSERT_TRUE(far_->Close());
    ASSERT_TRUE(run_.WaitFor(testing::kFixtureWait));
    // A peer that closes in order ends RunAsync without an exception. The request's hour runs on
    // the manual clock, which nobody moves here, so its Timeout error comes from the hang-up.
    EXPECT_NO_THROW(run_.Get());
    ASSERT_TRUE(pending.WaitFor(testing::kFixtureWait));
    ASSERT_TRUE(pending.Get().Error);
    EXPECT_EQ(pending.Get().Error->Code, ErrorCode::Timeout);
  }

  // Declared before the pool: waits still parked resume into a live pool.
  ManualTimeProvider time_;
  WorkerPool pool_{3};
  boost::asio::ssl::context tlsContext_ =
      testing::MakeVerifyingClientContext(TestPki::Shared().SelfSignedLeaf, "127.0.0.1");
  std::shared_ptr<const Session::Router> router_ = MakeRouter();
  Ctx ctx_;
  std::unique_ptr<FarEnd> far_;
  std::shared_ptr<testing::WsServerConnection> wsConnection_;
  WatchedWebSocket* watchedSocket_ = nullptr;
  // Declared after everything it uses. Members are destroyed in reverse order, so run_ and
  // session_ go while the context, the pool and the clock still exist.
  std::unique_ptr<Session> session_;
  TaskHandle<void> run_;
};

TEST_F(SessionOverLinks, OverTheWebSocketTransport) {
  testing::LoopbackWsServerOptions options;
  options.Tls = TestPki::Shared().Leaf;
  LoopbackWsServer server(options);
  Start(OpenWs(server));
  ExchangeAndClose();
}

TEST_F(SessionOverLinks, OverTheTlsFrameTransport) {
  testing::LoopbackTlsServer server;
  Start(OpenTls(server));
  ExchangeAndClose();
}

// The clock moves only while the transport neither reads nor writes (see
// WatchedWebSocket): the reader has returned its last frame and the ping's
// send has ended.
TEST_F(SessionOverLinks, FullQueueDoesNotCostTheKeepAlive) {
  LoopbackWsServer server;
  RpcSessionOptions options;
  // With room for a single message, the session stops reading after very few frames.
  options.InboundCapacity = 1;
  // Shared, because the session reaches the transport through ReceiveWatch while the test keeps
  // asking its socket for the pong count.
  std::shared_ptr<WsTransport> ws = OpenWs(server, true);
  auto reads = std::make_shared<ReceiveWatch>(ws);
  Start(reads, options);
  ASSERT_TRUE(far_->SendText(Request(1, "t.slow", "hold")));
  for (const char* text : {"a", "b", "c", "d"}) ASSERT_TRUE(far_->SendText(Notice(text)));
  // Once "hold" is noted it has left the queue, which makes room for "a". Three receives have then
  // returned: "hold", "a" and "b".
  ASSERT_TRUE(Eventually([&] { return ctx_.Seen().size() == 1; }));
  // The handler holds "hold", the queue "a", the receive loop waits with
  // "b": nothing reads the socket.
  ASSERT_TRUE(reads->WaitForReaderIdleAfter(3));
  // A ping goes out and is answered, but the pong sits unread behind "c"
  // and "d".
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  // The wait before this line matters: moving the clock wakes those already waiting on it, so the
  // keep-alive has to be parked first.
  time_.Advance(15s);
  ASSERT_TRUE(Eventually([&] { return wsConnection_->PingsReceived() == 1; }));
  ASSERT_TRUE(watchedSocket_->WaitForPingSends(1));
  // Past the keep-alive time-out, in steps that the keep-alive wakes for.
  for (int second = 0; second < 40; ++second) {
    ASSERT_TRUE(time_.WaitForPendingWaits(1)) << "the keep-alive stopped waiting";
    time_.Advance(1s);
  }
  EXPECT_FALSE(run_.IsDone()) << "the keep-alive dropped a healthy link";
  // Proves that the pause really lasted: had the pong been read, the link would have survived for
  // another reason.
  EXPECT_EQ(ws->Socket().PongsReceived(), 0u) << "the pong was read during the pause";

  // Opening the gate ends the slow handler, the queue drains, and the receive loop gets back to
  // the socket, where "c", "d" and then the pong are waiting.
  ctx_.SlowGate->Set();
  const auto reply = far_->ReceiveJson();
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.at("result").at("text"), "done");
  // Five notes: the slow request and the four notifications, none lost to the full queue.
  ASSERT_TRUE(Eventually([&] { return ctx_.Seen().size() == 5; }));
  // The pong is seen on the way: pings go on.
  ASSERT_TRUE(Eventually([&] { return ws->Socket().PongsReceived() == 1; }));
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(20s);
  ASSERT_TRUE(Eventually([&] { return wsConnection_->PingsReceived() == 2; }));
  EXPECT_FALSE(run_.IsDone());
}

TEST_F(SessionOverLinks, PeerThatStopsReadingEndsTheRequestsWithTheTimeOut) {
  testing::StalledTlsPeer peer;
  Start(peer.Connect(pool_.Executor(), tlsContext_, time_));
  // Sent while the buffers had room: waits for an answer.
  auto early = Spawn(pool_.Executor(), session_->RequestAsync("t.ask", std::nullopt, {}, 1h));
  // Also ends if the request is already done, so an early failure shows up in the checks below
  // instead of using up the whole wait.
  ASSERT_TRUE(Eventually([&] { return early.IsDone() || time_.PendingWaits() == 1; }));
  // An owner's frame fills the buffers; a request waits behind it.
  auto blob = Spawn(pool_.Executor(), session_->Transport().SendAsync(RpcFrame::Binary(testing::Pattern(4 << 20)), {}));
  ASSERT_TRUE(time_.WaitForPendingWaits(2));  // the request's time-out and the write's deadline
  auto stuck = Spawn(pool_.Executor(), session_->RequestAsync("t.ask", std::nullopt, {}, 1h));
  // Only the manual clock moves, so the write's deadline passes without real waiting.
  time_.Advance(TlsFrameTransport::DefaultWriteTimeout);

  for (auto* request : {&early, &stuck}) {
    ASSERT_TRUE(request->WaitFor(testing::kFixtureWait));
    const RawResult result = request->Get();
    ASSERT_TRUE(result.Error);
    EXPECT_EQ(result.Error->Code, ErrorCode::Timeout);
  }
  ASSERT_TRUE(blob.WaitFor(testing::kFixtureWait));
  // The owner of the frame gets the exception itself, while the two requests got an error result
  // and RunAsync ends quietly.
  EXPECT_THROW(blob.Get(), TimeoutException);
  ASSERT_TRUE(run_.WaitFor(testing::kFixtureWait));
  EXPECT_NO_THROW(run_.Get());
}

// The node's and the panel's ciphers of one link.
std::vector<std::uint8_t> Key(std::uint8_t fill) { return std::vector<std::uint8_t>(LinkCipher::KeySize, fill); }

class SealedPanel {
 public:
  // The mirror image of NodeCipher: keys and numbers are swapped, so that what one side seals the
  // other can open.
  SealedPanel() : cipher_(Key(0xB2), Key(0xA1), 1, 0) {}
  static std::unique_ptr<LinkCipher> NodeCipher() { return std::make_unique<LinkCipher>(Key(0xA1), Key(0xB2), 0, 1); }

  // The cipher counts its frames, so sealed frames must be sent in the order they were sealed, and
  // one panel has to serve the whole connection.
  std::vector<std::uint8_t> Seal(FrameKind kind, std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return cipher_.Seal(static_cast<std::uint8_t>(kind), std::span(bytes, text.size()));
  }
  // The next message, which must be sealed; its text, or none.
  std::optional<std::string> Open(testing::WsServerConnection& connection) {
    auto message = connection.Receive();
    if (!message || message->Kind != testing::WsMessageKind::Binary) return std::nullopt;
    // Starts as a value other than the expected 0, so a kind that was not filled in can't pass for
    // text.
    std::uint8_t kind = 0xFF;
    std::vector<std::uint8_t> payload;
    if (!cipher_.TryOpen(message->Bytes, kind, payload) || kind != 0) return std::nullopt;
    return std::string(payload.begin(), payload.end());
  }

 private:
  LinkCipher cipher_;
};

TEST_F(SessionOverLinks, SealedOverTheWebSocketTransport) {
  LoopbackWsServer server;
  auto secure = std::make_shared<SecureTransport>(OpenWs(server));
  // Installed before the session starts, so that even the first answer leaves sealed.
  secure->InstallCipher(SealedPanel::NodeCipher());
  Start(secure);
  SealedPanel panel;

  // Plain text from the panel until its first sealed frame; every answer sealed.
  ASSERT_TRUE(wsConnection_->SendText(Request(1, "t.echo", "plain")));
  auto reply = panel.Open(*wsConnection_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(boost::json::parse(*reply).at("result").at("text"), "plain");

  // This first sealed frame is the turning point: from here on the node no longer takes plain
  // text.
  ASSERT_TRUE(wsConnection_->SendBinary(panel.Seal(FrameKind::Text, Request(2, "t.echo", "sealed"))));
  reply = panel.Open(*wsConnection_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(boost::json::parse(*reply).at("result").at("text"), "sealed");

  // Requests from several tasks at once reach the panel in counter order.
  constexpr int kRequests = 20;
  std::vector<TaskHandle<RawResult>> asks;
  for (int i = 0; i < kRequests; ++i) {
    asks.push_back(Spawn(pool_.Executor(), session_->RequestAsync("t.ask", boost::json::value(i))));
  }
  for (int i = 0; i < kRequests; ++i) {
    auto request = panel.Open(*wsConnection_);
    ASSERT_TRUE(request) << "frame " << i << " did not open";
    const auto parsed = boost::json::parse(*request);
    // The params come back as the result, under the request's own id. Requests may arrive in a
    // different order from the one they were started in, and asks[i] must still end with the value
    // i.
    const std::string answer = R"({"jsonrpc":"2.0","id":)" + boost::json::serialize(parsed.at("id")) +
                               R"(,"result":)" + boost::json::serialize(parsed.at("params")) + "}";
    ASSERT_TRUE(wsConnection_->SendBinary(panel.Seal(FrameKind::Text, answer)));
  }
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(asks[i].WaitFor(testing::kFixtureWait));
    EXPECT_EQ(*asks[i].Get().Value, boost::json::value(i));
  }

  // After a sealed frame, a plain one is refused like a forged one.
  ASSERT_TRUE(wsConnection_->SendText(Request(3, "t.echo", "plain again")));
  ASSERT_TRUE(run_.WaitFor(testing::kFixtureWait));
  // The plain frame ends the session with an error, unlike an orderly close. "plain again" is
  // missing from the notes below, so it did not reach a handler.
  EXPECT_THROW(run_.Get(), IoException);
  EXPECT_EQ(ctx_.Seen(), (std::vector<std::string>{"echo:plain", "echo:sealed"}));
}

}  // namespace
}  // namespace dravin
