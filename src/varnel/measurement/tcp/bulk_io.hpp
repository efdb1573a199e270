#pragma once
// The two halves of a bulk TCP transfer and the rule of which failures end
// one quietly. Both bulk blocks use them on either side: the dialer sends
// (fwd) or receives (rev) on each of its links, the listener does the
// opposite on each accepted connection.
//
//   auto stream = std::shared_ptr<TcpDataStream>(link, &link->Stream());   // keeps the link
//   co_await BulkIo::SendAsync(stream, onSent, &env.Clock.Time(), token, 25.0);
//
// Run both on the stream's own executor (its strand). Neither allocates per
// write or read: the sender reuses one 16 KiB buffer of pseudo-random
// bytes, the receiver one 64 KiB buffer. Both put the stream in its direct
// mode first (TcpDataStream::EnterDirectMode) and then move bytes without
// waiting as long as the socket has or takes them, waiting only for the
// socket when it has or takes nothing; where the stream cannot switch they
// go through its async operations as before. An unpaced sender on a plain
// stream hands the buffer to the socket several times in one send; it
// still counts one write per whole 16 KiB taken.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/stop_token.hpp"
#include "dravin/core/time_provider.hpp"
#include "varnel/measurement/tcp/tcp_bulk_pacer.hpp"
#include "varnel/measurement/tcp/tcp_data_stream.hpp"

namespace varnel {

struct BulkIo {
  static constexpr std::size_t SendBufferSize = 16384;
  static constexpr std::size_t ReceiveBufferSize = 65536;

  // Told the bytes of each whole write, or of each read.
  using OnBytes = std::function<void(std::int64_t bytes)>;

  // Writes the 16 KiB buffer again and again until `token` stops, calling
  // `onSent` after each whole write. With `rateMbps` above 0 it keeps to
  // that rate by PacingRule: after a write it waits on `time`, in steps of
  // at most 50 ms, until it is no longer ahead of the rate; at 0 or less
  // it sends as fast as the stream takes the data. With a `shared` line,
  // each write is booked on it first and waits, in the same steps, for its
  // turn (up to PacingRule::MaxLead early). Ends
  // normally when it finds the stop before a write; a stop during a write
  // or a wait ends it with OperationCanceledException; a failing stream
  // with SocketException or IoException.
  static boost::asio::awaitable<void> SendAsync(std::shared_ptr<TcpDataStream> stream, OnBytes onSent,
                                                dravin::TimeProvider* time, dravin::StopToken token,
                                                double rateMbps, std::shared_ptr<TcpBulkPacer> shared = nullptr);

  // Reads until the peer closes its side (a normal end), calling
  // `onReceived` with the size of every read. As for the sender, a stop
  // found before a read ends it normally, one during a read with
  // OperationCanceledException; a failing stream as above.
  static boost::asio::awaitable<void> ReceiveAsync(std::shared_ptr<TcpDataStream> stream, OnBytes onReceived,
                                                   dravin::StopToken token);

  // Whether `failure` only means that the transfer, or the opening of its
  // connection, is over: a cancellation, an input/output or socket
  // failure, a use of a closed object, a refused TLS handshake, or an
  // invalid operation ("no data session" among them). Anything else is a
  // fault of the block.
  static bool IsTransportFault(const std::exception_ptr& failure) noexcept;
};

}  // namespace varnel
