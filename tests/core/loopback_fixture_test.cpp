// The loopback fixtures against plain Beast and Asio clients, so that a
// transport test failing later points at the transport, not at its far side.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_tls_server.hpp"
#include "support/loopback_ws_server.hpp"
#include "support/test_certificates.hpp"

namespace dravin::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Runs a client step on this thread, bounded so that a broken fixture fails
// the test instead of hanging it.
template <class T>
T RunClient(asio::io_context& io, asio::awaitable<T> step) {
  auto result = asio::co_spawn(io, std::move(step), asio::use_future);
  io.restart();
  io.run_for(kFixtureWait);
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("the client step did not finish");
  return result.get();
}

tcp::endpoint Loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

asio::awaitable<void> ConnectPlain(PlainWs& ws, std::uint16_t port, std::string target) {
  co_await beast::get_lowest_layer(ws).async_connect(Loopback(port), use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  co_await ws.async_handshake("127.0.0.1", target, use_awaitable);
}

asio::awaitable<void> ConnectSecure(SecureWs& ws, std::uint16_t port, std::string host,
                                    std::string target) {
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
  co_await beast::get_lowest_layer(ws).async_connect(Loopback(port), use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
  co_await ws.async_handshake(host, target, use_awaitable);
}

template <class Ws>
asio::awaitable<void> Write(Ws& ws, bool text, std::string bytes) {
  ws.text(text);
  co_await ws.async_write(asio::buffer(bytes), use_awaitable);
}

template <class Ws>
asio::awaitable<std::pair<bool, std::string>> Read(Ws& ws) {
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, use_awaitable);
  co_return std::pair{ws.got_text(), beast::buffers_to_string(buffer.data())};
}

// The read's failure, or success.
template <class Ws>
asio::awaitable<boost::system::error_code> ReadError(Ws& ws) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
  co_return ec;
}

template <class Ws>
void ExpectRoundTrip(asio::io_context& io, Ws& ws, LoopbackWsServer& server) {
  auto connection = server.Accept();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->Target(), "/api/x?q=1");

  RunClient(io, Write(ws, true, "hello"));
  auto text = connection->Receive();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Kind, WsMessageKind::Text);
  EXPECT_EQ(text->Text(), "hello");

  const std::string binary("\x00\x01\xff", 3);
  RunClient(io, Write(ws, false, binary));
  auto received = connection->Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->Kind, WsMessageKind::Binary);
  EXPECT_EQ(received->Text(), binary);

  // The client reassembles fragments into one message of the first frame's kind.
  ASSERT_TRUE(connection->SendFragmented(WsMessage::FromBytes(received->Bytes), 1));
  EXPECT_EQ(RunClient(io, Read(ws)), (std::pair{false, binary}));
  ASSERT_TRUE(connection->SendText("world"));
  EXPECT_EQ(RunClient(io, Read(ws)), (std::pair{true, std::string("world")}));
}

TEST(LoopbackWsServerTest, PlainClientRoundTripsTextAndBinary) {
  LoopbackWsServer server;
  EXPECT_EQ(server.Url("/a"), "ws://127.0.0.1:" + std::to_string(server.Port()) + "/a");
  asio::io_context io;
  PlainWs ws(io);
  RunClient(io, ConnectPlain(ws, server.Port(), "/api/x?q=1"));
  ExpectRoundTrip(io, ws, server);
}

TEST(LoopbackWsServerTest, TlsClientCheckingChainAndNameRoundTrips) {
  const auto& pki = TestPki::Shared();
  LoopbackWsServer server({.Tls = pki.Leaf});
  EXPECT_EQ(server.Url(), "wss://127.0.0.1:" + std::to_string(server.Port()) + "/");
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    asio::io_context io;
    auto context = MakeVerifyingClientContext(pki.Authority.Certificate(), host);
    SecureWs ws(io, context);
    RunClient(io, ConnectSecure(ws, server.Port(), host, "/api/x?q=1"));
    ExpectRoundTrip(io, ws, server);
  }
}

TEST(LoopbackWsServerTest, TlsClientRefusesWhatItCannotVerify) {
  const auto& pki = TestPki::Shared();
  struct Case {
    const char* name;
    const TestCertificate& served;
    bool trustCa;
  };
  const Case cases[] = {
      {"no CA", pki.Leaf, false},
      {"expired", pki.ExpiredLeaf, true},
      {"another host", pki.WrongHostLeaf, true},
      {"self-signed", pki.SelfSignedLeaf, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWsServer server({.Tls = c.served});
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    if (c.trustCa) pki.Authority.TrustIn(context);
    context.set_verify_mode(asio::ssl::verify_peer);
    context.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    SecureWs ws(io, context);
    EXPECT_THROW(RunClient(io, ConnectSecure(ws, server.Port(), "localhost", "/")),
                 boost::system::system_error);
    EXPECT_FALSE(server.Accept(std::chrono::milliseconds(0)));
  }
}

TEST(LoopbackWsServerTest, ClosesAndResetsAreSeenOnTheOtherSide) {
  LoopbackWsServer server;
  asio::io_context io;

  // The client closes: the server sees its code and reason.
  PlainWs first(io);
  RunClient(io, ConnectPlain(first, server.Port(), "/"));
  auto firstConnection = server.Accept();
  ASSERT_TRUE(firstConnection);
  RunClient(io, [&]() -> asio::awaitable<void> {
    co_await first.async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "client leaves"), use_awaitable);
  }());
  const auto clientClose = firstConnection->WaitForClientClose();
  ASSERT_TRUE(clientClose);
  EXPECT_EQ(clientClose->Code, 4001);
  EXPECT_EQ(clientClose->Reason, "client leaves");
  EXPECT_TRUE(firstConnection->WaitForEnd());
  EXPECT_FALSE(firstConnection->SendText("too late"));

  // The server closes: the reading client sees its code and reason, and
  // Beast's answer is recorded.
  PlainWs second(io);
  RunClient(io, ConnectPlain(second, server.Port(), "/"));
  auto secondConnection = server.Accept();
  ASSERT_TRUE(secondConnection);
  auto readFailure = asio::co_spawn(io, ReadError(second), asio::use_future);
  std::thread clientThread([&] {
    io.restart();
    io.run_for(kFixtureWait);
  });
  EXPECT_TRUE(secondConnection->Close(4002, "server leaves"));
  clientThread.join();
  ASSERT_EQ(readFailure.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(readFailure.get(), websocket::error::closed);
  EXPECT_EQ(second.reason().code, 4002);
  EXPECT_EQ(std::string(second.reason().reason.c_str()), "server leaves");
  ASSERT_TRUE(secondConnection->WaitForClientClose());
  EXPECT_EQ(secondConnection->WaitForClientClose()->Code, 4002);

  // The server resets: the client's read fails without a close frame.
  PlainWs third(io);
  RunClient(io, ConnectPlain(third, server.Port(), "/"));
  auto thirdConnection = server.Accept();
  ASSERT_TRUE(thirdConnection);
  thirdConnection->Abort();
  const auto reset = RunClient(io, ReadError(third));
  EXPECT_TRUE(reset);
  EXPECT_NE(reset, websocket::error::closed);
  EXPECT_TRUE(thirdConnection->WaitForEnd());
  EXPECT_FALSE(thirdConnection->WaitForClientClose(std::chrono::milliseconds(0)));
}

TEST(LoopbackWsServerTest, UpgradeHookRefusesAndEveryTargetIsRecorded) {
  LoopbackWsServer server({.OnUpgradeRequest = [](const WsHttpRequest& request)
                               -> std::optional<WsHttpResponse> {
    if (request.target() != "/denied") return std::nullopt;
    WsHttpResponse response(http::status::forbidden, request.version());
    response.body() = "no";
    return response;
  }});
  asio::io_context io;
  PlainWs refused(io);
  try {
    RunClient(io, ConnectPlain(refused, server.Port(), "/denied"));
    ADD_FAILURE() << "the upgrade was not refused";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined);
  }
  PlainWs accepted(io);
  RunClient(io, ConnectPlain(accepted, server.Port(), "/allowed"));
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ(server.Targets(), (std::vector<std::string>{"/denied", "/allowed"}));
  EXPECT_EQ(server.FailedHandshakes(), 1u);
}

// ---------------------------------------------------------------------------

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The SHA-256 of the peer certificate's SubjectPublicKeyInfo, as a pinning
// client computes it.
std::vector<std::uint8_t> PeerSpkiSha256(SSL* ssl) {
  std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl), X509_free);
  if (!peer) return {};
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(X509_get0_pubkey(peer.get()), &der);
  std::vector<std::uint8_t> hash(32);
  unsigned int hashLength = 0;
  EVP_Digest(der, static_cast<std::size_t>(length), hash.data(), &hashLength, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return hash;
}

TEST(LoopbackTlsServerTest, ReadsTheKnockThenExchangesBytesOverTls) {
  const auto& leaf = TestPki::Shared().SelfSignedLeaf;
  LoopbackTlsServer server({.Certificate = leaf,
                            .PreHandshakeBytes = 4,
                            .AdmitPreHandshake = [](const std::vector<std::uint8_t>& knock) {
                              return knock == Bytes("KNOK");
                            }});

  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);  // pinned below instead
  auto connect = [&](asio::ssl::stream<tcp::socket>& stream,
                     std::string knock) -> asio::awaitable<void> {
    co_await stream.next_layer().async_connect(Loopback(server.Port()), use_awaitable);
    co_await asio::async_write(stream.next_layer(), asio::buffer(knock), use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, use_awaitable);
  };

  asio::ssl::stream<tcp::socket> stream(io, context);
  RunClient(io, connect(stream, "KNOK"));
  EXPECT_EQ(PeerSpkiSha256(stream.native_handle()), leaf.SpkiSha256);
  auto connection = server.Accept();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->PreHandshake(), Bytes("KNOK"));
  EXPECT_EQ(connection->Remote().address(), asio::ip::address_v4::loopback());

  RunClient(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(stream, asio::buffer(std::string("hello world")), use_awaitable);
  }());
  EXPECT_EQ(connection->ReadExactly(5), Bytes("hello"));
  EXPECT_FALSE(connection->ReadExactly(7, std::chrono::milliseconds(20)));
  EXPECT_EQ(connection->ReadExactly(6), Bytes(" world"));

  ASSERT_TRUE(connection->Write(Bytes("pong!")));
  ASSERT_TRUE(connection->Close());
  const auto [readError, received] = RunClient(
      io, [&]() -> asio::awaitable<std::pair<boost::system::error_code, std::string>> {
        std::string buffer(5, '\0');
        co_await asio::async_read(stream, asio::buffer(buffer), use_awaitable);
        std::array<char, 1> more{};
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(more), asio::as_tuple(use_awaitable));
        co_return std::pair{ec, buffer};
      }());
  EXPECT_EQ(received, "pong!");
  EXPECT_EQ(readError, asio::error::eof);  // close_notify, not a truncated stream

  // A wrong knock is refused before any TLS byte.
  asio::ssl::stream<tcp::socket> refused(io, context);
  EXPECT_THROW(RunClient(io, connect(refused, "nope")), boost::system::system_error);
  EXPECT_EQ(server.Refused(), 1u);
  EXPECT_EQ(server.PreHandshakeReads(), (std::vector{Bytes("KNOK"), Bytes("nope")}));
  EXPECT_FALSE(server.Accept(std::chrono::milliseconds(0)));
}

TEST(TestCertificatesTest, ExposesPkcs8KeysCaFlagsAndAddresses) {
  const auto& pki = TestPki::Shared();
  const auto parse = [](const TestCertificate& certificate) {
    const unsigned char* der = certificate.CertificateDer.data();
    return std::unique_ptr<X509, decltype(&X509_free)>(
        d2i_X509(nullptr, &der, static_cast<long>(certificate.CertificateDer.size())), X509_free);
  };
  auto ca = parse(pki.Authority.Certificate());
  auto leaf = parse(pki.Leaf);
  ASSERT_TRUE(ca && leaf);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_EQ(X509_check_issued(ca.get(), leaf.get()), X509_V_OK);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);

  for (const TestCertificate* certificate : {&pki.Authority.Certificate(), &pki.Leaf,
                                             &pki.ExpiredLeaf, &pki.WrongHostLeaf,
                                             &pki.SelfSignedLeaf}) {
    EXPECT_EQ(certificate->PrivateKeyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(certificate->CertificatePem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    const unsigned char* der = certificate->PrivateKeyDer.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> pkcs8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, static_cast<long>(certificate->PrivateKeyDer.size())),
        PKCS8_PRIV_KEY_INFO_free);
    EXPECT_TRUE(pkcs8);
    EXPECT_EQ(certificate->SpkiSha256.size(), 32u);
  }
  EXPECT_NE(pki.Leaf.SpkiSha256, pki.SelfSignedLeaf.SpkiSha256);
}

}  // namespace
}  // namespace dravin::testing
