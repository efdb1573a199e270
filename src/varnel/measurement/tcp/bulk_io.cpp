#include "varnel/measurement/tcp/bulk_io.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/stop_aware.hpp"
#include "varnel/measurement/tcp/pacing_rule.hpp"
#include "varnel/protocol/tcp_wire.hpp"

namespace varnel {

namespace {

namespace asio = boost::asio;

// The payload only has to defeat compression on the path, not an
// attacker: splitmix64 from a random seed.
void FillPseudoRandom(std::vector<std::uint8_t>& buffer) {
  std::uint64_t state = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  for (std::size_t at = 0; at < buffer.size(); at += sizeof(std::uint64_t)) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(buffer.data() + at, &z, std::min(sizeof z, buffer.size() - at));
  }
}

bool IsEndOfStream(const boost::system::error_code& ec) noexcept {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Operations done at once in a row before the loop lets the other work of
// its thread run: a transfer whose socket never makes it wait would
// otherwise hold the thread, timers included.
constexpr int kRunBeforeYield = 64;

// Between direct operations: a wait for the socket when it had or took
// nothing, else now and then a turn for the thread's other work.
class DirectTurns {
 public:
  explicit DirectTurns(const dravin::StopToken& token) : token_(token) {}

  // Whether an operation that ended with `ec` needs AwaitAsync next: a
  // would_block, or a success that makes too many in a row. Most do not,
  // and skip the cost of a coroutine call.
  bool Due(const boost::system::error_code& ec) noexcept {
    return ec == asio::error::would_block || (!ec && ++run_ >= kRunBeforeYield);
  }

  // For would_block it waits for the socket and gives would_block (try
  // again) or the wait's failure; otherwise it yields once and gives `ec`.
  asio::awaitable<boost::system::error_code> AwaitAsync(TcpDataStream& stream, boost::system::error_code ec,
                                                        TcpDataStream::TcpSocket::wait_type wait) {
    run_ = 0;
    if (ec == asio::error::would_block) {
      auto [waitError] = co_await stream.Socket().async_wait(wait, asio::as_tuple(dravin::StopAware(token_)));
      co_return waitError ? waitError : ec;
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return ec;
  }

 private:
  const dravin::StopToken& token_;
  int run_ = 0;
};

// The whole buffer through a stream in direct mode.
asio::awaitable<boost::system::error_code> WriteAllDirectAsync(TcpDataStream& stream, asio::const_buffer data,
                                                               DirectTurns& turns) {
  while (data.size() > 0) {
    boost::system::error_code ec;
    TcpDataStream::TcpSocket::wait_type wait{};
    data += stream.WriteSomeNow(data, ec, wait);
    if (turns.Due(ec)) ec = co_await turns.AwaitAsync(stream, ec, wait);
    if (ec && ec != asio::error::would_block) co_return ec;
  }
  co_return boost::system::error_code();
}

// Buffers gathered into one send of a plain stream.
constexpr std::size_t kGather = 8;

// Unpaced on a direct stream: the buffer again and again; on a plain stream
// many at a time, gathered into one send, as the kernel's cost per byte
// drops with the size of a send. (Under TLS each record must be encrypted
// on its own; holding records back to send them together would cost a copy
// more than it saves.) Counted in whole buffers as the stream takes them.
asio::awaitable<void> SendUnpacedDirectAsync(TcpDataStream& stream, const std::vector<std::uint8_t>& buffer,
                                             const BulkIo::OnBytes& onSent, const dravin::StopToken& token,
                                             DirectTurns& turns) {
  using Socket = TcpDataStream::TcpSocket;
  const std::size_t size = buffer.size();
  const bool tls = stream.UsesTls();
  std::uint64_t handed = 0;
  std::uint64_t counted = 0;
  boost::system::error_code failure;
  while (!token.StopRequested()) {
    boost::system::error_code ec;
    Socket::wait_type wait = Socket::wait_write;
    if (tls) {
      handed += stream.WriteSomeNow(asio::buffer(buffer), ec, wait);
    } else {
      const std::size_t at = static_cast<std::size_t>(handed % size);
      std::array<asio::const_buffer, kGather> pieces;
      pieces[0] = asio::buffer(buffer.data() + at, size - at);
      for (std::size_t i = 1; i < pieces.size(); ++i) pieces[i] = asio::buffer(buffer);
      handed += stream.GatherNow(pieces, ec);
    }
    for (; handed - counted >= size; counted += size) {
      if (onSent) onSent(static_cast<std::int64_t>(size));
    }
    if (turns.Due(ec)) ec = co_await turns.AwaitAsync(stream, ec, wait);
    if (ec && ec != asio::error::would_block) {
      failure = ec;
      break;
    }
  }
  if (failure) TcpWire::ThrowStreamFailure(failure, "send bulk data");
}

}  // namespace

asio::awaitable<void> BulkIo::SendAsync(std::shared_ptr<TcpDataStream> stream, OnBytes onSent,
                                        dravin::TimeProvider* time, dravin::StopToken token, double rateMbps,
                                        std::shared_ptr<TcpBulkPacer> shared) {
  std::vector<std::uint8_t> buffer(SendBufferSize);
  FillPseudoRandom(buffer);
  const PacingRule pacing(rateMbps);
  if (shared && !shared->Paced()) shared = nullptr;
  const dravin::TimeProvider::MonoTime start = time->MonotonicNow();
  std::int64_t sent = 0;
  const bool direct = stream->EnterDirectMode();
  DirectTurns turns(token);
  if (direct && !pacing.Paced() && !shared) {
    co_await SendUnpacedDirectAsync(*stream, buffer, onSent, token, turns);
    co_return;
  }
  while (!token.StopRequested()) {
    if (shared) {
      // Booked one write at a time, so the senders sharing the line take
      // their turns in order and none holds more than the write it is about
      // to make.
      const dravin::TimeProvider::MonoTime due =
          shared->Book(static_cast<std::int64_t>(SendBufferSize), time->MonotonicNow());
      for (;;) {
        const std::chrono::nanoseconds early = due - time->MonotonicNow();
        if (early <= PacingRule::MaxLead) break;
        co_await time->DelayAsync(std::min<std::chrono::nanoseconds>(early, PacingRule::MaxWait), token);
      }
    }
    boost::system::error_code ec;
    if (direct) {
      ec = co_await WriteAllDirectAsync(*stream, asio::buffer(buffer), turns);
    } else {
      auto [error, written] =
          co_await asio::async_write(*stream, asio::buffer(buffer), asio::as_tuple(dravin::StopAware(token)));
      (void)written;
      ec = error;
    }
    if (ec) TcpWire::ThrowStreamFailure(ec, "send bulk data");
    sent += static_cast<std::int64_t>(SendBufferSize);
    if (onSent) onSent(static_cast<std::int64_t>(SendBufferSize));
    if (!pacing.Paced()) continue;
    // One write of 16 KiB can put a slow stream far more than one wait
    // ahead: keep waiting, a bounded step at a time, until it is back on
    // the line, or a rate below one write per wait could never be kept.
    for (;;) {
      const std::chrono::nanoseconds wait = pacing.WaitAfter(sent, time->MonotonicNow() - start);
      if (wait <= std::chrono::nanoseconds::zero()) break;
      co_await time->DelayAsync(wait, token);
    }
  }
}

asio::awaitable<void> BulkIo::ReceiveAsync(std::shared_ptr<TcpDataStream> stream, OnBytes onReceived,
                                           dravin::StopToken token) {
  std::vector<std::uint8_t> buffer(ReceiveBufferSize);
  const bool direct = stream->EnterDirectMode();
  DirectTurns turns(token);
  while (!token.StopRequested()) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (direct) {
      TcpDataStream::TcpSocket::wait_type wait{};
      n = stream->ReadSomeNow(asio::buffer(buffer), ec, wait);
      if (turns.Due(ec)) ec = co_await turns.AwaitAsync(*stream, ec, wait);
      if (ec == asio::error::would_block) continue;
    } else {
      auto [error, read] =
          co_await stream->async_read_some(asio::buffer(buffer), asio::as_tuple(dravin::StopAware(token)));
      ec = error;
      n = read;
    }
    if (ec) {
      if (IsEndOfStream(ec)) co_return;
      TcpWire::ThrowStreamFailure(ec, "receive bulk data");
    }
    if (n == 0) co_return;
    if (onReceived) onReceived(static_cast<std::int64_t>(n));
  }
}

bool BulkIo::IsTransportFault(const std::exception_ptr& failure) noexcept {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const dravin::NodeException& e) {
    using dravin::ErrorKind;
    const ErrorKind kind = e.Kind();
    return kind == ErrorKind::Cancelled || dravin::IsKind(kind, ErrorKind::Io) || kind == ErrorKind::Socket ||
           kind == ErrorKind::TlsAuthentication || dravin::IsKind(kind, ErrorKind::InvalidOperation);
  } catch (...) {
    return false;
  }
}

}  // namespace varnel
