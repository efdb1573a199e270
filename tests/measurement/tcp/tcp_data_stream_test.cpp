// The data stream's direct mode on loopback, plain and over TLS: a session
// taken off Asio's engine in the middle of a stream reads on exactly where
// the engine stopped, writes records the engine's side reads, and ends as
// the engine would report it; the bulk sender on it moves its bytes whole
// and in order.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/time_provider.hpp"
#include "support/test_certificates.hpp"
#include "varnel/measurement/tcp/bulk_io.hpp"
#include "varnel/measurement/tcp/tcp_data_stream.hpp"

namespace varnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The two sides' TLS contexts (the client checks nothing: these tests are
// about the byte stream), or none for a plain stream.
std::pair<std::shared_ptr<asio::ssl::context>, std::shared_ptr<asio::ssl::context>> TlsContexts(bool useTls) {
  if (!useTls) return {};
  auto server = std::make_shared<asio::ssl::context>(
      dravin::testing::MakeServerContext(dravin::testing::TestPki::Shared().SelfSignedLeaf));
  auto client = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  client->set_verify_mode(asio::ssl::verify_none);
  return {std::move(server), std::move(client)};
}

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

bool IsEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

struct Outcome {
  bool ServerDirect = false;
  bool ClientDirect = false;
  std::vector<std::uint8_t> ServerGot;
  std::vector<std::uint8_t> ClientGot;
  boost::system::error_code ClientEnd;
  bool Done = false;
};

// The server takes the first `head` bytes through the engine (as an agent
// reads a hello), switches, and reads the rest with ReadSomeNow; then it
// sends its own payload with the async write of direct mode and closes. The
// client sent the head and, right behind it, the rest through the engine, so
// that records past the head were already in the engine's hands at the
// switch; it then switches too and reads until the end.
asio::awaitable<void> Server(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls, std::size_t head,
                             std::size_t total, std::vector<std::uint8_t> reply, Outcome& outcome) {
  auto [acceptError, socket] = co_await acceptor.async_accept(kUse);
  if (acceptError) co_return;
  TcpDataStream stream(std::move(socket), tls);
  if (auto* session = stream.Tls()) {
    EXPECT_FALSE(stream.EnterDirectMode()) << "before the handshake";
    auto [ec] = co_await session->async_handshake(asio::ssl::stream_base::server, kUse);
    if (ec) co_return;
  }
  // Lets the client's records pile up behind the head, so that the engine
  // takes in more than the head with it.
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await pause.async_wait(kUse);
  outcome.ServerGot.resize(total);
  auto [headError, n] = co_await asio::async_read(stream, asio::buffer(outcome.ServerGot.data(), head), kUse);
  if (headError) co_return;
  outcome.ServerDirect = stream.EnterDirectMode();
  std::size_t at = head;
  while (at < total) {
    boost::system::error_code ec;
    TcpDataStream::TcpSocket::wait_type wait{};
    at += stream.ReadSomeNow(asio::buffer(outcome.ServerGot.data() + at, total - at), ec, wait);
    if (ec == asio::error::would_block) {
      auto [waitError] = co_await stream.Socket().async_wait(wait, kUse);
      if (waitError) break;
    } else if (ec) {
      break;
    }
  }
  outcome.ServerGot.resize(at);
  auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(reply), kUse);
  EXPECT_FALSE(writeError) << writeError.message();
  stream.Close();
}

// The client's end on loopback, its handshake done; null where either failed.
asio::awaitable<std::unique_ptr<TcpDataStream>> ConnectedClient(std::uint16_t port,
                                                                 std::shared_ptr<asio::ssl::context> tls) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connectError] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kUse);
  if (connectError) co_return nullptr;
  auto stream = std::make_unique<TcpDataStream>(std::move(socket), tls);
  if (auto* session = stream->Tls()) {
    auto [ec] = co_await session->async_handshake(asio::ssl::stream_base::client, kUse);
    if (ec) co_return nullptr;
  }
  co_return stream;
}

asio::awaitable<void> Client(std::uint16_t port, std::shared_ptr<asio::ssl::context> tls, std::size_t headSize,
                             std::vector<std::uint8_t> payload, Outcome& outcome) {
  const auto connected = co_await ConnectedClient(port, tls);
  if (!connected) co_return;
  TcpDataStream& stream = *connected;
  // The head in a record of its own, as a hello goes, the rest right behind.
  auto [headError, head] = co_await asio::async_write(stream, asio::buffer(payload.data(), headSize), kUse);
  if (headError) co_return;
  auto [writeError, written] =
      co_await asio::async_write(stream, asio::buffer(payload.data() + headSize, payload.size() - headSize), kUse);
  if (writeError) co_return;
  outcome.ClientDirect = stream.EnterDirectMode();
  std::vector<std::uint8_t> buffer(70000);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUse);
    outcome.ClientGot.insert(outcome.ClientGot.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      outcome.ClientEnd = ec;
      break;
    }
  }
  outcome.Done = true;
}

TEST(TcpDataStreamTest, DirectModeReadsOnWhereTheEngineStoppedAndEndsAsItWould) {
  constexpr std::size_t kHead = 47;
  constexpr std::size_t kTotal = kHead + (3 << 20) + 123;
  const auto payload = Pattern(kTotal, 1);
  const auto reply = Pattern((1 << 20) + 7, 2);
  for (const bool useTls : {false, true}) {
    SCOPED_TRACE(useTls ? "over TLS" : "plain");
    const auto [serverTls, clientTls] = TlsContexts(useTls);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    Outcome outcome;
    asio::co_spawn(io, Server(acceptor, serverTls, kHead, kTotal, reply, outcome), asio::detached);
    asio::co_spawn(io, Client(acceptor.local_endpoint().port(), clientTls, kHead, payload, outcome), asio::detached);
    io.run();

    EXPECT_TRUE(outcome.Done);
    EXPECT_TRUE(outcome.ServerDirect);
    EXPECT_TRUE(outcome.ClientDirect);
    EXPECT_TRUE(outcome.ServerGot == payload) << "the server got " << outcome.ServerGot.size() << " bytes";
    EXPECT_TRUE(outcome.ClientGot == reply) << "the client got " << outcome.ClientGot.size() << " bytes";
    EXPECT_TRUE(IsEnd(outcome.ClientEnd)) << outcome.ClientEnd.message();
  }
}

// The unpaced bulk sender over a direct stream: what arrives is the one
// 16 KiB buffer over and over, in order (whether gathered into large sends
// or one record at a time), and its count is whole buffers of what it
// handed on: at most what arrived, short of it by less than one buffer.
asio::awaitable<void> CountedSender(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls,
                                    std::int64_t stopAt, std::int64_t& counted) {
  auto [acceptError, socket] = co_await acceptor.async_accept(kUse);
  if (acceptError) co_return;
  auto stream = std::make_shared<TcpDataStream>(std::move(socket), tls);
  if (auto* session = stream->Tls()) {
    auto [ec] = co_await session->async_handshake(asio::ssl::stream_base::server, kUse);
    if (ec) co_return;
  }
  dravin::StopSource stop;
  BulkIo::OnBytes onSent = [&counted, stop, stopAt](std::int64_t n) mutable {
    EXPECT_EQ(n, static_cast<std::int64_t>(BulkIo::SendBufferSize));
    if ((counted += n) >= stopAt) stop.RequestStop();
  };
  try {
    co_await BulkIo::SendAsync(stream, onSent, &dravin::TimeProvider::System(), stop.Token(), 0.0);
  } catch (const dravin::OperationCanceledException&) {
  }
  stream->Close();
}

asio::awaitable<void> CheckingReceiver(std::uint16_t port, std::shared_ptr<asio::ssl::context> tls,
                                       std::int64_t& received, std::int64_t& outOfOrder) {
  const auto connected = co_await ConnectedClient(port, tls);
  if (!connected) co_return;
  TcpDataStream& stream = *connected;
  std::vector<std::uint8_t> first(BulkIo::SendBufferSize);
  std::vector<std::uint8_t> buffer(100000);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUse);
    for (std::size_t i = 0; i < n; ++i, ++received) {
      const auto at = static_cast<std::size_t>(received % static_cast<std::int64_t>(first.size()));
      if (received < static_cast<std::int64_t>(first.size())) {
        first[at] = buffer[i];
      } else if (first[at] != buffer[i]) {
        ++outOfOrder;
      }
    }
    if (ec) break;
  }
}

TEST(TcpDataStreamTest, AnUnpacedSenderRepeatsItsBufferInOrderAndCountsWholeBuffersOfWhatItHandedOn) {
  constexpr std::int64_t kStopAt = 64 << 20;
  for (const bool useTls : {false, true}) {
    SCOPED_TRACE(useTls ? "over TLS" : "plain");
    const auto [serverTls, clientTls] = TlsContexts(useTls);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    std::int64_t counted = 0, received = 0, outOfOrder = 0;
    asio::co_spawn(io, CountedSender(acceptor, serverTls, kStopAt, counted), asio::detached);
    asio::co_spawn(io, CheckingReceiver(acceptor.local_endpoint().port(), clientTls, received, outOfOrder),
                   asio::detached);
    io.run();

    EXPECT_GE(counted, kStopAt);
    EXPECT_EQ(counted % static_cast<std::int64_t>(BulkIo::SendBufferSize), 0);
    EXPECT_LE(counted, received);
    EXPECT_LT(received - counted, static_cast<std::int64_t>(BulkIo::SendBufferSize));
    EXPECT_EQ(outOfOrder, 0);
  }
}

}  // namespace
}  // namespace varnel
