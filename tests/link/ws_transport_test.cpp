/*
 * Runs the WebSocket transport over real loopback connections, plain and TLS, and checks what both
 * ends see. The shared fixture connects a client socket, wraps it in a transport and pairs it with
 * the connection the server accepted; coroutines run on a worker pool while the test thread waits
 * for them. Keep-alive time comes from a manual clock, which may move only once the transport's
 * wait is parked on it. Many tests start a receive before they act, because closes and pongs are
 * noticed only by a transport that is reading. The transports are disposed in TearDown, while the
 * pool still runs.
 */
#include "dravin/link/ws_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "link/link_test_helpers.hpp"
#include "link/watched_web_socket.hpp"
#include "support/loopback_ws_server.hpp"
#include "support/manual_time_provider.hpp"
#include "support/silent_name_resolver.hpp"
#include "support/test_certificates.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using testing::AwaitOn;
using testing::Eventually;
using testing::LoopbackWsServer;
using testing::LoopbackWsServerOptions;
using testing::ManualTimeProvider;
using testing::Pattern;
using testing::TestPki;
using testing::WsMessage;
using testing::WsMessageKind;
using testing::WsServerConnection;

// Carries a query so that the comparisons on the server's side also show that it arrives with the
// path.
constexpr const char* kTarget = "/api/agent/v1/rpc?node=7";

LoopbackWsServerOptions ServerOptions(bool tls) {
  LoopbackWsServerOptions options;
  if (tls) options.Tls = TestPki::Shared().Leaf;
  return options;
}

// The host is separate from the server so that one listener can be dialled under different names,
// which the certificate checks depend on.
WebSocketEndpoint EndpointOf(const LoopbackWsServer& server, std::string host = "127.0.0.1") {
  WebSocketEndpoint endpoint;
  endpoint.Secure = server.IsTls();
  endpoint.Host = std::move(host);
  endpoint.Port = server.Port();
  endpoint.Target = kTarget;
  return endpoint;
}

// The test authority is added by hand because the test leaf does not verify without it, as the
// UnknownAuthority case shows.
WebSocketConnectOptions TrustingTestCa() {
  WebSocketConnectOptions options;
  options.ExtraTrustedCaPem = TestPki::Shared().Authority.Certificate().CertificatePem;
  return options;
}

class WsTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Disposal is a coroutine on the pool, so it has to finish here, before the members are
    // destroyed. A test may have disposed its transport already; a second disposal does no harm.
    for (auto& transport : transports_) AwaitOn(pool_.Executor(), transport->DisposeAsync());
  }

  template <typename T>
  T Await(boost::asio::awaitable<T> work) {
    return AwaitOn(pool_.Executor(), std::move(work));
  }

  std::unique_ptr<ClientWebSocket> ConnectSocket(const WebSocketEndpoint& endpoint,
                                                 WebSocketConnectOptions options = TrustingTestCa()) {
    std::unique_ptr<ClientWebSocket> socket;
    // The coroutine writes through a reference to the local `socket`. That holds because Await
    // comes back only after the coroutine has ended.
    Await(ConnectInto(socket, pool_.Executor(), endpoint, std::move(options)));
    return socket;
  }

  // Task results are copied; a socket is not.
  static boost::asio::awaitable<void> ConnectInto(std::unique_ptr<ClientWebSocket>& out,
                                                  boost::asio::any_io_executor executor, WebSocketEndpoint endpoint,
                                                  WebSocketConnectOptions options) {
    // Everything but `out` is taken by value, so it lives in the coroutine's own frame and not in
    // the caller's temporaries.
    out = co_await ClientWebSocket::ConnectAsync(std::move(executor), std::move(endpoint), {}, std::move(options));
  }

  // The client transport and the server's side of the same connection;
  // with `watch`, watched_ is the transport's socket.
  std::pair<WsTransport*, std::shared_ptr<WsServerConnection>> Open(
      LoopbackWsServer& server, std::int32_t maxMessageBytes = WsTransport::DefaultMaxMessageBytes,
      bool watch = false) {
    auto socket = ConnectSocket(EndpointOf(server));
    if (watch) {
      auto watched = std::make_unique<testing::WatchedWebSocket>(std::move(socket));
      // The plain pointer is taken before ownership moves on into the transport; it is valid only
      // as long as that transport lives.
      watched_ = watched.get();
      socket = std::move(watched);
    }
    transports_.push_back(std::make_unique<WsTransport>(std::move(socket), maxMessageBytes, time_));
    auto connection = server.Accept();
    // An ASSERT cannot be used in a function that returns a value, so a missing connection is only
    // recorded here. Callers check it again with ASSERT_NE before they use it.
    EXPECT_NE(connection, nullptr);
    // The returned pointer is not owning. It survives later calls to Open, since a growing vector
    // moves the unique_ptrs and not the transports.
    return {transports_.back().get(), connection};
  }

  // Leaves the receive running on the pool, for tests that must act while it waits; Receive below
  // blocks until a frame or the end arrives.
  TaskHandle<std::optional<RpcFrame>> StartReceive(WsTransport& transport) {
    return Spawn(pool_.Executor(), transport.ReceiveAsync({}));
  }

  std::optional<RpcFrame> Receive(WsTransport& transport) { return Await(transport.ReceiveAsync({})); }

  // Declared before the pool: waits still parked resume into a live pool.
  ManualTimeProvider time_;
  testing::HeldFailures failures_;
  WorkerPool pool_{2};
  // Declared after the pool and so destroyed before it: no transport outlives the threads its work
  // runs on.
  std::vector<std::unique_ptr<WsTransport>> transports_;
  testing::WatchedWebSocket* watched_ = nullptr;
};

// The parameter chooses TLS when true, so each of these tests runs once over ws and once over wss.
class WsRoundTrip : public WsTransportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WsRoundTrip, FramesTravelBothWaysAsMessagesOfTheirKind) {
  LoopbackWsServer server(ServerOptions(GetParam()));
  auto [transport, connection] = Open(server);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Target(), kTarget);
  EXPECT_EQ(connection->Request()["Host"], "127.0.0.1:" + std::to_string(server.Port()));

  Await(transport->SendAsync(RpcFrame::Text("{\"jsonrpc\":\"2.0\",\"method\":\"x\"}"), {}));
  // 70000 bytes are more than a 16-bit frame length can state, and the empty message after it is
  // the other extreme: it must arrive as a message, not vanish.
  Await(transport->SendAsync(RpcFrame::Binary(Pattern(70000)), {}));
  Await(transport->SendAsync(RpcFrame::Binary({}), {}));
  auto text = connection->Receive();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Kind, WsMessageKind::Text);
  EXPECT_EQ(text->Text(), "{\"jsonrpc\":\"2.0\",\"method\":\"x\"}");
  auto binary = connection->Receive();
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->Kind, WsMessageKind::Binary);
  EXPECT_EQ(binary->Bytes, Pattern(70000));
  auto empty = connection->Receive();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Kind, WsMessageKind::Binary);
  EXPECT_TRUE(empty->Bytes.empty());

  ASSERT_TRUE(connection->SendText("answer"));
  // Many fragments, more than one receive buffer: still one frame.
  ASSERT_TRUE(connection->SendFragmented(WsMessage::FromBytes(Pattern(50000, 7)), 1000));
  ASSERT_TRUE(connection->SendFragmented(WsMessage::FromText(std::string(20000, 'q')), 3000));
  // An empty text has to come out as a frame with no data. The end of the connection is a nullopt,
  // and the two must not be confused.
  ASSERT_TRUE(connection->SendText(""));

  auto answer = Receive(*transport);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Kind(), FrameKind::Text);
  EXPECT_EQ(answer->AsText(), "answer");
  auto fragmented = Receive(*transport);
  ASSERT_TRUE(fragmented);
  EXPECT_EQ(fragmented->Kind(), FrameKind::Binary);
  EXPECT_TRUE(std::ranges::equal(fragmented->Data(), Pattern(50000, 7)));
  auto fragmentedText = Receive(*transport);
  ASSERT_TRUE(fragmentedText);
  EXPECT_EQ(fragmentedText->Kind(), FrameKind::Text);
  EXPECT_EQ(fragmentedText->AsText(), std::string(20000, 'q'));
  auto emptyText = Receive(*transport);
  ASSERT_TRUE(emptyText);
  EXPECT_EQ(emptyText->Kind(), FrameKind::Text);
  EXPECT_TRUE(emptyText->Data().empty());
}

TEST_P(WsRoundTrip, ConcurrentSendsArriveWhole) {
  LoopbackWsServer server(ServerOptions(GetParam()));
  auto [transport, connection] = Open(server);
  ASSERT_NE(connection, nullptr);
  constexpr int kSenders = 6;
  constexpr int kEach = 10;
  std::vector<TaskHandle<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(Spawn(pool_.Executor(), [transport = transport, s]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        // The size names the sender and the round, and the pattern's seed repeats both. Sender 3
        // in round 4 sends 23004 bytes with seed 34; the seeds end at 59 and so fit a byte.
        RpcFrame frame = RpcFrame::Binary(Pattern(20000 + s * 1000 + i, std::uint8_t(s * kEach + i)));
        co_await transport->SendAsync(std::move(frame), {});
      }
    }));
  }
  for (auto& sender : senders) ASSERT_TRUE(sender.WaitFor(testing::kFixtureWait));
  for (auto& sender : senders) sender.Get();
  std::set<int> seen;
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto message = connection->Receive();
    ASSERT_TRUE(message);
    // Undoes the sizing above: 23004 - 20000 = 3004, which gives sender 3 and round 4. It works
    // because a sender has fewer than 1000 rounds. Bytes of two messages mixed together would
    // break the pattern check.
    const int s = static_cast<int>(message->Bytes.size() - 20000) / 1000;
    const int i = static_cast<int>(message->Bytes.size() - 20000) % 1000;
    EXPECT_EQ(message->Bytes, Pattern(message->Bytes.size(), std::uint8_t(s * kEach + i)));
    seen.insert(s * kEach + i);
  }
  // No order between senders is asked for. Sixty messages with sixty different numbers mean that
  // none was lost and none came twice.
  EXPECT_EQ(seen.size(), std::size_t{kSenders * kEach});
}

TEST_P(WsRoundTrip, PeerCloseEndsTheFrames) {
  LoopbackWsServer server(ServerOptions(GetParam()));
  auto [transport, connection] = Open(server);
  ASSERT_NE(connection, nullptr);
  auto receive = StartReceive(*transport);
  ASSERT_TRUE(connection->Close(1001, "going away"));
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  // An orderly close by the peer is the normal end of the frames, so it gives nullopt and no
  // exception. Later receives repeat that answer, while a send fails.
  EXPECT_EQ(receive.Get(), std::nullopt);
  // The close was answered (Beast echoes the peer's code).
  auto answer = connection->WaitForClientClose();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Code, 1001);
  EXPECT_EQ(Receive(*transport), std::nullopt);
  EXPECT_THROW(Await(transport->SendAsync(RpcFrame::Text("late"), {})), WebSocketException);
  // Closing a closed connection does nothing.
  Await(transport->CloseAsync("again", {}));
}

TEST_P(WsRoundTrip, OwnCloseSendsNormalClosureWithTheReason) {
  LoopbackWsServer server(ServerOptions(GetParam()));
  auto [transport, connection] = Open(server);
  ASSERT_NE(connection, nullptr);
  // Started first so that the transport is reading when the peer answers the close; this receive
  // then ends normally, as with a peer's close.
  auto receive = StartReceive(*transport);
  Await(transport->CloseAsync("protocol violations", {}));
  auto close = connection->WaitForClientClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Code, 1000);
  EXPECT_EQ(close->Reason, "protocol violations");
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  EXPECT_EQ(receive.Get(), std::nullopt);
}

TEST_F(WsTransportTest, LongCloseReasonIsCutAtACharacterBoundary) {
  LoopbackWsServer server(ServerOptions(false));
  auto [transport, connection] = Open(server);
  ASSERT_NE(connection, nullptr);
  std::string reason;
  for (int i = 0; i < 100; ++i) reason += "\xC3\xA9";  // 200 bytes of two-byte characters
  auto receive = StartReceive(*transport);
  Await(transport->CloseAsync(reason, {}));
  auto close = connection->WaitForClientClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Code, 1000);
  // A control frame holds at most 125 bytes and the close code takes two, which leaves 123 for the
  // reason. 61 two-byte characters fill 122; one more byte would split the 62nd.
  EXPECT_EQ(close->Reason, reason.substr(0, 122));
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  EXPECT_EQ(receive.Get(), std::nullopt);
}

// The server link's own call: inside a coroutine, the endpoint and the
// options as braced temporaries of the co_await.
boost::asio::awaitable<std::unique_ptr<ClientWebSocket>> ConnectLikeTheServerLink(std::uint16_t port,
                                                                                   StopToken stop) {
  co_return co_await ClientWebSocket::ConnectAsync(co_await boost::asio::this_coro::executor,
                                                   {false, "127.0.0.1", port, kTarget}, stop, {});
}

// The other ways a caller may spell it.
boost::asio::awaitable<std::vector<std::unique_ptr<ClientWebSocket>>> ConnectSpelledOut(std::uint16_t plainPort,
                                                                                        std::uint16_t tlsPort) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::unique_ptr<ClientWebSocket>> sockets;
  sockets.push_back(co_await ClientWebSocket::ConnectAsync(
      executor, WebSocketEndpoint{false, "127.0.0.1", plainPort, kTarget}, StopToken{}, WebSocketConnectOptions{}));
  // The target is left out here, and the server is expected to see "/" for this connection. The
  // host is a name, so the connect also goes through a lookup.
  sockets.push_back(co_await ClientWebSocket::ConnectAsync(executor, {false, "localhost", plainPort}, {}, {}));
  // A named constant passed where the other calls use temporaries: the options are usable again
  // afterwards.
  const WebSocketConnectOptions trusting = TrustingTestCa();
  sockets.push_back(
      co_await ClientWebSocket::ConnectAsync(executor, {true, "127.0.0.1", tlsPort, kTarget}, {}, trusting));
  co_return sockets;
}

TEST_F(WsTransportTest, ConnectTakesBracedTemporariesInsideACoroutine) {
  LoopbackWsServer server(ServerOptions(false));
  std::unique_ptr<ClientWebSocket> socket;
  // The lambda captures by reference and is itself a temporary. Both hold because Await finishes
  // within the same full expression, before the closure is destroyed.
  Await([&]() -> boost::asio::awaitable<void> { socket = co_await ConnectLikeTheServerLink(server.Port(), {}); }());
  ASSERT_NE(socket, nullptr);
  transports_.push_back(std::make_unique<WsTransport>(std::move(socket), WsTransport::DefaultMaxMessageBytes, time_));
  auto connection = server.Accept();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Target(), kTarget);
  Await(transports_.back()->SendAsync(RpcFrame::Text("hello"), {}));
  auto hello = connection->Receive();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Text(), "hello");

  LoopbackWsServer tlsServer(ServerOptions(true));
  std::vector<std::unique_ptr<ClientWebSocket>> sockets;
  Await([&]() -> boost::asio::awaitable<void> {
    sockets = co_await ConnectSpelledOut(server.Port(), tlsServer.Port());
  }());
  ASSERT_EQ(sockets.size(), 3u);
  for (const auto& each : sockets) EXPECT_NE(each, nullptr);
  // The plain server's connections are taken in the order they were made: first the spelled-out
  // target, then the call without one. The earliest connection was already accepted above.
  EXPECT_EQ(server.Accept()->Target(), kTarget);
  EXPECT_EQ(server.Accept()->Target(), "/");
  EXPECT_EQ(tlsServer.Accept()->Target(), kTarget);
}

TEST_F(WsTransportTest, ANameGoesToTheGivenResolverWhoseLookupEndsAtTheStop) {
  auto resolver = std::make_shared<testing::SilentNameResolver>();
  WebSocketConnectOptions options;
  options.Resolver = resolver;
  StopSource stop;
  // The token, the executor and the options are copied into the closure, as this connect runs on
  // while the test goes ahead.
  auto connect = Spawn(pool_.Executor(), [executor = pool_.Executor(), token = stop.Token(),
                                          options]() -> boost::asio::awaitable<void> {
    co_await ClientWebSocket::ConnectAsync(executor, {true, "panel.invalid", 8443, kTarget}, token, options);
  });
  // The stop must fall into the lookup. Requested any sooner, it could end the connect before the
  // resolver was asked, and the query checks below would fail.
  ASSERT_TRUE(resolver->WaitForStarted(1));
  stop.RequestStop();
  ASSERT_TRUE(connect.WaitFor(testing::kFixtureWait));
  EXPECT_THROW(connect.Get(), OperationCanceledException);
  ASSERT_EQ(resolver->Queries().size(), 1U);
  EXPECT_EQ(resolver->Queries().front().Host, "panel.invalid");
  EXPECT_EQ(resolver->Queries().front().Port, 8443);

  // An address literal asks no resolver.
  LoopbackWsServer server(ServerOptions(false));
  options.ExtraTrustedCaPem.clear();
  // Same options, and so the same resolver, but the host is 127.0.0.1. The query count staying at
  // 1 shows that the literal went straight to the connect.
  ASSERT_NE(ConnectSocket(EndpointOf(server), options), nullptr);
  EXPECT_EQ(resolver->Queries().size(), 1U);
}

TEST(WebSocketEndpoint, TextNamesSchemeHostPortAndTarget) {
  EXPECT_EQ((WebSocketEndpoint{true, "panel.example", 8443, "/api/agent/v1/rpc?x=1"}).ToString(),
            "wss://panel.example:8443/api/agent/v1/rpc?x=1");
  // An IPv6 host gets brackets, and the next line shows that a host already in brackets does not
  // get a second pair. A target without its leading slash is given one, and the port is written
  // even when it is the scheme's default.
  EXPECT_EQ((WebSocketEndpoint{false, "::1", 80, "/"}).ToString(), "ws://[::1]:80/");
  EXPECT_EQ((WebSocketEndpoint{false, "[::1]", 81, "rpc"}).ToString(), "ws://[::1]:81/rpc");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsRoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Wss") : std::string("Ws"); });

// One message against one limit. Size is the whole message, however it is split, and Delivered
// tells whether it must arrive or close the connection.
struct LimitCase {
  const char* Name;
  std::int32_t Limit;
  std::size_t Size;
  std::size_t Fragment;  // 0: one frame
  bool Delivered;
};

class WsMessageLimit : public WsTransportTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(WsMessageLimit, ExactlyTheLimitPassesOneByteMoreCloses) {
  const LimitCase& c = GetParam();
  LoopbackWsServer server(ServerOptions(false));
  auto [transport, connection] = Open(server, c.Limit);
  ASSERT_NE(connection, nullptr);
  const auto message = WsMessage::FromBytes(Pattern(c.Size));
  // Receiving already: a large message does not fit into the socket buffers.
  auto receive = StartReceive(*transport);
  ASSERT_TRUE(c.Fragment == 0 ? connection->Send(message) : connection->SendFragmented(message, c.Fragment));
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  auto frame = receive.Get();
  if (c.Delivered) {
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Data().size(), c.Size);
    EXPECT_TRUE(std::ranges::equal(frame->Data(), message.Bytes));
    return;
  }
  // A message that is too large ends the frames like a close and does not throw. The peer learns
  // why from the close reason, sent with the normal code 1000.
  EXPECT_EQ(frame, std::nullopt);
  auto close = connection->WaitForClientClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Code, 1000);
  EXPECT_EQ(close->Reason, WsTransport::FrameTooLargeReason);
  EXPECT_EQ(Receive(*transport), std::nullopt);
}

// Fragments are added up: 300 + 300 + 300 + 100 just reaches 1000 and passes, while 500 + 500 + 1
// is within the limit until the last byte. A zero limit still lets an empty message through, so
// only a size above the limit is refused.
INSTANTIATE_TEST_SUITE_P(
    Limits, WsMessageLimit,
    ::testing::Values(LimitCase{"SmallAtTheLimit", 1000, 1000, 0, true},
                      LimitCase{"SmallOneOver", 1000, 1001, 0, false},
                      LimitCase{"FragmentsAtTheLimit", 1000, 1000, 300, true},
                      LimitCase{"LastFragmentOneOver", 1000, 1001, 500, false},
                      LimitCase{"SeveralBuffersAtTheLimit", 40000, 40000, 0, true},
                      LimitCase{"SeveralBuffersOneOver", 40000, 40001, 0, false},
                      LimitCase{"DefaultLimitExactly", WsTransport::DefaultMaxMessageBytes,
                                std::size_t(WsTransport::DefaultMaxMessageBytes), 0, true},
                      LimitCase{"DefaultLimitOneOver", WsTransport::DefaultMaxMessageBytes,
                                std::size_t(WsTransport::DefaultMaxMessageBytes) + 1, 0, false},
                      LimitCase{"EmptyMessageUnderZeroLimit", 0, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TrustCase {
  const char* Name;
  // Points into the shared test certificates, which must outlive the parameter list; the test
  // copies the certificate into its server options.
  const testing::TestCertificate* ServerCertificate;
  std::string Host;
  bool TrustTestCa;
  bool Accepted;
};

class WssTrust : public WsTransportTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(WssTrust, OnlyAVerifiedServerForTheAddressIsAccepted) {
  const TrustCase& c = GetParam();
  LoopbackWsServerOptions options;
  options.Tls = *c.ServerCertificate;
  LoopbackWsServer server(options);
  WebSocketConnectOptions connect = c.TrustTestCa ? TrustingTestCa() : WebSocketConnectOptions{};
  if (c.Accepted) {
    auto socket = ConnectSocket(EndpointOf(server, c.Host), connect);
    EXPECT_NE(socket, nullptr);
    EXPECT_NE(server.Accept(), nullptr);
    return;
  }
  // The outer exception is the one any failed connect gives, so the cause is checked as well: it
  // must be the TLS verification and not, say, a refused port.
  try {
    ConnectSocket(EndpointOf(server, c.Host), connect);
    ADD_FAILURE() << "connected to a server that does not verify";
  } catch (const WebSocketException& e) {
    failures_.Hold(std::current_exception());
    ASSERT_NE(e.Cause(), nullptr) << e.what();
    EXPECT_THROW(std::rethrow_exception(e.Cause()), TlsAuthenticationException) << e.what();
  }
  // The wait is short because nothing is expected: a client that rejects the certificate must not
  // leave the server with a finished WebSocket connection.
  EXPECT_EQ(server.Accept(200ms), nullptr);
}

// Each refusal differs from an accepted row in one respect. UnknownAuthority has the good leaf and
// address but no trusted authority; the later rows trust the authority, so what fails there is the
// certificate itself.
INSTANTIATE_TEST_SUITE_P(
    Certificates, WssTrust,
    ::testing::Values(TrustCase{"ByIpAddress", &TestPki::Shared().Leaf, "127.0.0.1", true, true},
                      TrustCase{"ByHostName", &TestPki::Shared().Leaf, "localhost", true, true},
                      TrustCase{"UnknownAuthority", &TestPki::Shared().Leaf, "127.0.0.1", false, false},
                      TrustCase{"SelfSigned", &TestPki::Shared().SelfSignedLeaf, "127.0.0.1", true, false},
                      TrustCase{"Expired", &TestPki::Shared().ExpiredLeaf, "127.0.0.1", true, false},
                      TrustCase{"WrongAddress", &TestPki::Shared().WrongHostLeaf, "127.0.0.1", true, false},
                      TrustCase{"WrongHostName", &TestPki::Shared().WrongHostLeaf, "localhost", true, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(WsTransportTest, RefusedUpgradeIsAWebSocketFailure) {
  LoopbackWsServerOptions options;
  // Returning a response answers the upgrade request with plain HTTP, here 403, in place of
  // switching to WebSocket.
  options.OnUpgradeRequest = [](const testing::WsHttpRequest&) -> std::optional<testing::WsHttpResponse> {
    testing::WsHttpResponse response;
    response.result(boost::beast::http::status::forbidden);
    return response;
  };
  LoopbackWsServer server(options);
  EXPECT_THROW(ConnectSocket(EndpointOf(server)), WebSocketException);
  // The request did reach the server, exactly once, so the failure above came from its answer and
  // the client did not try again.
  EXPECT_EQ(server.Targets(), std::vector<std::string>{kTarget});
}

TEST_F(WsTransportTest, DisposeDropsTheConnectionWithoutCloseFrame) {
  LoopbackWsServer server(ServerOptions(false));
  auto [transport, connection] = Open(server);
  ASSERT_NE(connection, nullptr);
  auto receive = StartReceive(*transport);
  Await(transport->DisposeAsync());
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  // Unlike a close, a disposal gives a pending receive an exception and not a nullopt. A send made
  // afterwards fails with ObjectDisposedException, which tells it apart from a connection that
  // ended.
  EXPECT_THROW(receive.Get(), WebSocketException);
  EXPECT_TRUE(connection->WaitForEnd());
  EXPECT_EQ(connection->WaitForClientClose(100ms), std::nullopt);
  EXPECT_THROW(Await(transport->SendAsync(RpcFrame::Text("late"), {})), ObjectDisposedException);
  Await(transport->DisposeAsync());
}

// On the manual clock the ping leaves at 15 s. The check at 30 s finds it only 15 s old, within
// the 20 s allowed, and the one at 35 s drops the connection.
TEST_F(WsTransportTest, PeerThatStopsAnsweringPingsIsDroppedAfterTheTimeOut) {
  LoopbackWsServerOptions options;
  options.AutoReplyPings = false;
  LoopbackWsServer server(options);
  auto [transport, connection] = Open(server, WsTransport::DefaultMaxMessageBytes, true);
  ASSERT_NE(connection, nullptr);
  auto receive = StartReceive(*transport);
  // Under way before the clock moves, so that the time-out runs from the
  // ping on (a pause would move it on).
  ASSERT_TRUE(Eventually([&] { return watched_->ReadsBegun() == 1; }));

  // The clock may move only when the keep-alive is parked on it. A wait begun after the step would
  // count from the later time, and the ping would not be due when expected.
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(15s);  // the ping goes out and stays unanswered
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(15s);  // the next ping is due but waits for the first's pong
  // Waiting again, not dropped: the check at 30 s let the connection be.
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  EXPECT_FALSE(receive.IsDone());
  time_.Advance(5s);  // 20 s after the ping
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  try {
    receive.Get();
    ADD_FAILURE() << "the receive went on";
  } catch (const WebSocketException& e) {
    failures_.Hold(std::current_exception());
    EXPECT_EQ(e.what(), WsTransport::KeepAliveTimeoutMessage);
  }
  // The server, reading again, finds the one ping, then the end.
  EXPECT_EQ(connection->Receive(), std::nullopt);
  EXPECT_TRUE(connection->WaitForEnd());
  // A count of one shows that the check at 30 s sent no second ping while the first was
  // unanswered.
  EXPECT_EQ(connection->PingsReceived(), 1u);
}

TEST_F(WsTransportTest, PeerThatAnswersPingsStaysConnected) {
  LoopbackWsServer server(ServerOptions(true));
  auto [transport, connection] = Open(server);
  ASSERT_NE(connection, nullptr);
  // Four rounds of 15 s make 60 s on the clock, three times the pong time-out of 20 s, so a pong
  // that went uncounted would have ended the connection by then.
  for (std::size_t ping = 1; ping <= 4; ++ping) {
    SCOPED_TRACE(ping);
    ASSERT_TRUE(time_.WaitForPendingWaits(1));
    time_.Advance(15s);
    // The server has the ping before the text is queued, so its pong goes ahead of the text on the
    // same stream.
    ASSERT_TRUE(Eventually([&] { return connection->PingsReceived() == ping; }));
    // Sent after the pong, so that receiving it means the pong was seen.
    ASSERT_TRUE(connection->SendText("after ping " + std::to_string(ping)));
    // This receive is what makes the transport read, and a pong is counted only on the way to the
    // next frame. Without it the count below would lag behind.
    auto frame = Receive(*transport);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->AsText(), "after ping " + std::to_string(ping));
    EXPECT_EQ(transport->Socket().PongsReceived(), ping);
  }
  // Well past any time-out: still one connection carrying frames.
  Await(transport->SendAsync(RpcFrame::Text("still here"), {}));
  auto message = connection->Receive();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Text(), "still here");
}

}  // namespace
}  // namespace dravin
