#pragma once
// The byte stream of one TCP data connection: the socket, and the TLS
// session over it when the connection uses TLS. Reads and writes go
// through the TLS session when there is one, else straight to the socket,
// so the echo, hold and bulk code is the same either way.
//
// Like every Asio stream it is not thread-safe: run its operations on the
// executor it was made with (a strand). One read and one write may be
// pending at once, never two of either.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

namespace varnel {

class TcpDataStream {
 public:
  using TcpSocket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<TcpSocket&>;
  using executor_type = TcpSocket::executor_type;

  // A plain stream over `socket`.
  explicit TcpDataStream(TcpSocket socket) : socket_(std::move(socket)) {}
  // A TLS stream over `socket`, its handshake still to be done by the owner
  // (client or server side). The context stays alive with the stream.
  TcpDataStream(TcpSocket socket, std::shared_ptr<boost::asio::ssl::context> tls)
      : socket_(std::move(socket)), context_(std::move(tls)) {
    if (context_) tls_.emplace(socket_, *context_);
  }
  TcpDataStream(const TcpDataStream&) = delete;
  TcpDataStream& operator=(const TcpDataStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }

  TcpSocket& Socket() noexcept { return socket_; }
  // The TLS session, or null on a plain stream.
  TlsStream* Tls() noexcept { return tls_ ? &*tls_ : nullptr; }
  bool UsesTls() const noexcept { return tls_.has_value(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // Ends the connection at once: both directions shut, the socket closed,
  // pending operations aborted. No TLS close_notify is sent: the peer reads
  // an end without one, which the data plane treats as the end of the
  // stream. Repeating it does nothing. On the stream's executor, or when
  // nothing is pending.
  void Close() noexcept {
    boost::system::error_code ignored;
    if (socket_.is_open()) {
      socket_.shutdown(TcpSocket::shutdown_both, ignored);
      socket_.close(ignored);
    }
  }

 private:
  // Declared first: the TLS session refers to it and goes before it.
  TcpSocket socket_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<TlsStream> tls_;
};

}  // namespace varnel
