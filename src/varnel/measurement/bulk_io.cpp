#include "varnel/measurement/bulk_io.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/stop_aware.hpp"
#include "varnel/measurement/pacing_rule.hpp"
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
    // The last copy is shortened to what is left, so any buffer size works: 20 bytes are filled as
    // 8, 8 and 4.
    std::memcpy(buffer.data() + at, &z, std::min(sizeof z, buffer.size() - at));
  }
}

// A TLS stream cut off without its closing message counts as an end too, just like a plain TCP
// close.
bool IsEndOfStream(const boost::system::error_code& ec) noexcept {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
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
    auto [ec, written] = co_await asio::async_write(*stream, asio::buffer(buffer), asio::as_tuple(dravin::StopAware(token)));
    (void)written;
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
  while (!token.StopRequested()) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), asio::as_tuple(dravin::StopAware(token)));
    if (ec) {
      if (IsEndOfStream(ec)) co_return;
      TcpWire::ThrowStreamFailure(ec, "receive bulk data");
    }
    // A read that brings nothing ends the loop, which would otherwise spin.
    if (n == 0) co_return;
    if (onReceived) onReceived(static_cast<std::int64_t>(n));
  }
}

bool BulkIo::IsTransportFault(const std::exception_ptr& failure) noexcept {
  // Rethrowing a null exception_ptr is undefined, so a run without a failure is answered first.
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const dravin::NodeException& e) {
    using dravin::ErrorKind;
    const ErrorKind kind = e.Kind();
    return kind == ErrorKind::Cancelled || dravin::IsKind(kind, ErrorKind::Io) || kind == ErrorKind::Socket ||
           kind == ErrorKind::TlsAuthentication || dravin::IsKind(kind, ErrorKind::InvalidOperation);
  } catch (...) {
    // Exceptions outside the NodeException family, such as std::bad_alloc, are not transport
    // faults; catching them here also keeps the noexcept promise.
    return false;
  }
}

}  // namespace varnel
