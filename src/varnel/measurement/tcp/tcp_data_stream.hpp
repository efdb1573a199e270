#pragma once
// The byte stream of one TCP data connection: the socket, and the TLS
// session over it when the connection uses TLS. Reads and writes go
// through the TLS session when there is one, else straight to the socket,
// so the echo, hold and bulk code is the same either way.
//
// Like every Asio stream it is not thread-safe: run its operations on the
// executor it was made with (a strand). One read and one write may be
// pending at once, never two of either.
//
// Bulk transfers move their bytes without waiting where they can: after
// EnterDirectMode, ReadSomeNow and WriteSomeNow take what the socket has or
// takes at once, and say which wait to await when it has or takes nothing.
// Under TLS the session then leaves Asio's engine, which copies every
// record through buffers of its own, and OpenSSL reads and writes the
// socket itself.

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

  // Switches the stream to reads and writes without waiting: the socket
  // non-blocking and, under TLS, the established session driven straight
  // over the socket, with the bytes Asio's engine had already taken in
  // handed on to it. Under TLS only once the handshake is through and every
  // write through the engine has gone out; false (and nothing changed)
  // otherwise. Repeating it does nothing. From then on use ReadSomeNow,
  // WriteSomeNow and the socket's waits, or the async operations below,
  // which then wait on the socket themselves.
  bool EnterDirectMode();
  bool InDirectMode() const noexcept { return direct_; }

  // In direct mode: reads what is there at once, up to the buffer's size
  // (under TLS several records' worth when that many are waiting). Nothing
  // there: `error` is would_block and `wait` the socket wait to await
  // before trying again. The end of the peer's data is eof (or, under TLS,
  // stream_truncated when the peer sent no close_notify), as for Asio.
  std::size_t ReadSomeNow(boost::asio::mutable_buffer buffer, boost::system::error_code& error,
                          TcpSocket::wait_type& wait);
  // In direct mode: writes what the socket takes at once, under TLS one
  // whole record of up to 16 KiB per call; would_block as for reads.
  std::size_t WriteSomeNow(boost::asio::const_buffer buffer, boost::system::error_code& error,
                           TcpSocket::wait_type& wait);
  // In direct mode on a plain stream: writes what the socket takes of
  // `buffers` at once, in one send.
  template <class ConstBuffers>
  std::size_t GatherNow(const ConstBuffers& buffers, boost::system::error_code& error) {
    return socket_.write_some(buffers, error);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (direct_) {
            DirectAsync(boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(b)), std::move(handler));
          } else if (tls_) {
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
          if (direct_) {
            DirectAsync(boost::asio::const_buffer(*boost::asio::buffer_sequence_begin(b)), std::move(handler));
          } else if (tls_) {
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
  // One read (mutable buffer) or write (const buffer) in direct mode: tried
  // at once, then after each wait the socket asks for; completed through
  // the socket's executor, never inside the call.
  template <class Buffer, class Handler>
  void DirectAsync(Buffer buffer, Handler handler) {
    struct Op {
      TcpDataStream* Self;
      Buffer Data;
      Handler Done;
      void operator()(boost::system::error_code waited = {}) {
        if (waited) return Finish(waited, 0);
        boost::system::error_code error;
        TcpSocket::wait_type wait = TcpSocket::wait_read;
        std::size_t n = 0;
        if constexpr (std::is_same_v<Buffer, boost::asio::mutable_buffer>) {
          n = Self->ReadSomeNow(Data, error, wait);
        } else {
          n = Self->WriteSomeNow(Data, error, wait);
        }
        if (error == boost::asio::error::would_block) {
          TcpSocket& socket = Self->socket_;
          socket.async_wait(wait, std::move(*this));
          return;
        }
        Finish(error, n);
      }
      void Finish(boost::system::error_code error, std::size_t n) {
        auto executor = boost::asio::get_associated_executor(Done, Self->socket_.get_executor());
        boost::asio::post(executor, [done = std::move(Done), error, n]() mutable { std::move(done)(error, n); });
      }
      using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
      cancellation_slot_type get_cancellation_slot() const noexcept {
        return boost::asio::get_associated_cancellation_slot(Done);
      }
    };
    Op{this, buffer, std::move(handler)}();
  }

  // Declared first: the TLS session refers to it and goes before it.
  TcpSocket socket_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<TlsStream> tls_;
  bool direct_ = false;
};

}  // namespace varnel
