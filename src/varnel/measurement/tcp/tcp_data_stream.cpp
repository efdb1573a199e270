#include "varnel/measurement/tcp/tcp_data_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace varnel {

namespace {

namespace asio = boost::asio;

// Large enough for several full records per receive.
constexpr int kReadAheadBytes = 256 * 1024;

// The socket as OpenSSL sees it once the session has left Asio's engine:
// first the bytes the engine had already handed over, then the socket.
struct SocketBioState {
  int Fd = -1;
  std::vector<unsigned char> Early;
  std::size_t EarlyAt = 0;
  // errno of the last failing call, kept before OpenSSL's own calls can
  // overwrite it; 0 for the end of the peer's data.
  int LastErrno = 0;
};

SocketBioState* StateOf(BIO* bio) noexcept { return static_cast<SocketBioState*>(BIO_get_data(bio)); }

bool WouldBlock(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

int BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  SocketBioState* state = StateOf(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(state->Fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    state->LastErrno = errno;
    if (WouldBlock(errno)) BIO_set_retry_write(bio);
    return 0;
  }
}

int BioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  SocketBioState* state = StateOf(bio);
  BIO_clear_retry_flags(bio);
  if (state->EarlyAt < state->Early.size()) {
    const std::size_t n = std::min(size, state->Early.size() - state->EarlyAt);
    std::memcpy(data, state->Early.data() + state->EarlyAt, n);
    state->EarlyAt += n;
    if (state->EarlyAt == state->Early.size()) std::vector<unsigned char>().swap(state->Early);
    *read = n;
    return 1;
  }
  for (;;) {
    const ssize_t n = ::recv(state->Fd, data, size, 0);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      state->LastErrno = 0;
      return 0;
    }
    if (errno == EINTR) continue;
    state->LastErrno = errno;
    if (WouldBlock(errno)) BIO_set_retry_read(bio);
    return 0;
  }
}

long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO* bio) {
  delete StateOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varnel data socket");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

// SSL_get_error needs an empty error queue before the call; it nearly
// always is, and looking is cheaper than clearing.
void ClearErrors() noexcept {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// OpenSSL's outcome of a failed call in Asio's terms, as its engine would
// have reported it.
boost::system::error_code TlsFailure(SSL* ssl, int result, TcpDataStream::TcpSocket::wait_type& wait) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      wait = TcpDataStream::TcpSocket::wait_read;
      return asio::error::would_block;
    case SSL_ERROR_WANT_WRITE:
      wait = TcpDataStream::TcpSocket::wait_write;
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      const int error = StateOf(SSL_get_rbio(ssl))->LastErrno;
      if (error != 0) return {error, boost::system::system_category()};
      return asio::ssl::error::stream_truncated;
    }
    default: {
      const unsigned long error = ERR_get_error();
      if (ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
      return {static_cast<int>(error), asio::error::get_ssl_category()};
    }
  }
}

}  // namespace

bool TcpDataStream::EnterDirectMode() {
  if (direct_) return true;
  SSL* ssl = tls_ ? tls_->native_handle() : nullptr;
  BIO* engineSide = ssl != nullptr ? SSL_get_rbio(ssl) : nullptr;
  if (ssl != nullptr) {
    // Records the engine has not sent yet would be lost with its buffers.
    if (!SSL_is_init_finished(ssl) || engineSide == nullptr || BIO_ctrl_wpending(engineSide) != 0) return false;
  }
  boost::system::error_code error;
  socket_.non_blocking(true, error);
  if (error) return false;
  if (ssl != nullptr) {
    BIO* bio = BIO_new(SocketBioMethod());
    if (bio == nullptr) {
      socket_.non_blocking(false, error);
      return false;
    }
    auto* state = new SocketBioState();
    state->Fd = socket_.native_handle();
    BIO_set_data(bio, state);
    // What the engine already read from the socket but OpenSSL has not:
    // moved over, so the session reads on where it stopped.
    const std::size_t early = BIO_ctrl_pending(engineSide);
    state->Early.resize(early);
    std::size_t moved = 0;
    if (early > 0 && (BIO_read_ex(engineSide, state->Early.data(), early, &moved) != 1 || moved != early)) {
      BIO_free(bio);
      socket_.non_blocking(false, error);
      return false;
    }
    // The session frees the engine's side of its pair; the engine frees the
    // other side and, with the session, this one.
    SSL_set_bio(ssl, bio, bio);
    // Keep the record buffers instead of freeing them whenever they empty,
    // and read as many records per receive as have arrived.
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_default_read_buffer_len(ssl, kReadAheadBytes);
    SSL_set_read_ahead(ssl, 1);
  }
  direct_ = true;
  return true;
}

std::size_t TcpDataStream::ReadSomeNow(boost::asio::mutable_buffer buffer, boost::system::error_code& error,
                                       TcpSocket::wait_type& wait) {
  error = {};
  wait = TcpSocket::wait_read;
  if (buffer.size() == 0) return 0;
  if (!tls_) return socket_.read_some(buffer, error);
  SSL* ssl = tls_->native_handle();
  auto* at = static_cast<unsigned char*>(buffer.data());
  std::size_t total = 0;
  while (total < buffer.size()) {
    ClearErrors();
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl, at + total, buffer.size() - total, &n);
    if (result == 1) {
      total += n;
      // Another receive would more likely find nothing than fill the rest.
      if (!SSL_has_pending(ssl)) break;
      continue;
    }
    // What came before a failure goes first; the failure comes again.
    if (total > 0) break;
    error = TlsFailure(ssl, result, wait);
    return 0;
  }
  return total;
}

std::size_t TcpDataStream::WriteSomeNow(boost::asio::const_buffer buffer, boost::system::error_code& error,
                                        TcpSocket::wait_type& wait) {
  error = {};
  wait = TcpSocket::wait_write;
  if (buffer.size() == 0) return 0;
  if (!tls_) return socket_.write_some(buffer, error);
  SSL* ssl = tls_->native_handle();
  ClearErrors();
  std::size_t n = 0;
  const int result = SSL_write_ex(ssl, buffer.data(), buffer.size(), &n);
  if (result == 1) return n;
  error = TlsFailure(ssl, result, wait);
  return 0;
}

}  // namespace varnel
