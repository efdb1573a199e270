#pragma once
// The far side of a framed TLS link that stops reading: it completes the
// handshake and then takes no byte, with small socket buffers so that a
// frame of a few hundred KiB already fills them.

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "dravin/core/time_provider.hpp"
#include "dravin/link/tls_frame_transport.hpp"
#include "support/test_certificates.hpp"

namespace dravin::testing {

class StalledTlsPeer {
 public:
  static constexpr int kBufferBytes = 16 * 1024;

  StalledTlsPeer() : acceptor_(io_), context_(testing::MakeServerContext(TestPki::Shared().SelfSignedLeaf)) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(kBufferBytes));
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }

  // A client transport connected to this peer, and the handshake done.
  std::unique_ptr<TlsFrameTransport> Connect(const boost::asio::any_io_executor& executor,
                                             boost::asio::ssl::context& clientContext, TimeProvider& time) {
    std::thread server([this] {
      stream_.emplace(acceptor_.accept(), context_);
      stream_->handshake(boost::asio::ssl::stream_base::server);
    });
    auto stream = std::make_unique<TlsFrameTransport::Stream>(executor, clientContext);
    stream->next_layer().open(boost::asio::ip::tcp::v4());
    stream->next_layer().set_option(boost::asio::socket_base::send_buffer_size(kBufferBytes));
    stream->next_layer().connect(acceptor_.local_endpoint());
    stream->handshake(boost::asio::ssl::stream_base::client);
    server.join();
    return std::make_unique<TlsFrameTransport>(std::move(stream), TlsFrameTransport::DefaultMaxFrameBytes, time);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context context_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
};

}  // namespace dravin::testing
