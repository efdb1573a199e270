#include "dravin/link/tls_frame_transport.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dravin/core/async_gate.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/stop_aware.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/link/strand_call.hpp"

namespace dravin {

std::array<std::uint8_t, TlsFrameHeader::Size> TlsFrameHeader::Encode(FrameKind kind,
                                                                      std::uint32_t length) noexcept {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(kind)};
}

TlsFrameHeader TlsFrameHeader::Decode(std::span<const std::uint8_t, Size> bytes) noexcept {
  TlsFrameHeader header;
  header.Length = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                  static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  header.Kind = bytes[4];
  return header;
}

bool TlsFrameHeader::Acceptable(std::int32_t maxFrameBytes) const noexcept {
  if (Kind > static_cast<std::uint8_t>(FrameKind::Binary)) return false;
  return maxFrameBytes >= 0 && Length <= static_cast<std::uint32_t>(maxFrameBytes);
}

struct TlsFrameTransport::State {
  State(std::unique_ptr<TlsFrameTransport::Stream> stream, std::int32_t maxFrameBytes, TimeProvider& time,
        std::chrono::nanoseconds writeTimeout)
      : Strand(boost::asio::make_strand(stream->get_executor())),
        Stream(std::move(stream)),
        MaxFrameBytes(maxFrameBytes),
        Time(time),
        WriteTimeout(writeTimeout) {}

  detail::ConnectionStrand Strand;
  std::unique_ptr<TlsFrameTransport::Stream> Stream;
  AsyncGate SendLock;
  const std::int32_t MaxFrameBytes;
  TimeProvider& Time;
  const std::chrono::nanoseconds WriteTimeout;
  // Set on the strand; read elsewhere only as a hint.
  std::atomic<bool> Closed{false};
  // Strand only: the connection ended because a write made no progress.
  bool WriteTimedOut = false;
  // The reader's own: a cancelled read may have stopped inside a frame.
  bool ReceiveBroken = false;
};

namespace {

using State = TlsFrameTransport::State;

// On the strand. Closing the TCP connection aborts whatever is pending.
void CloseOnStrand(State& state) noexcept {
  state.Closed = true;
  boost::system::error_code ignored;
  state.Stream->lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  state.Stream->lowest_layer().close(ignored);
}

boost::asio::awaitable<void> CloseStream(std::shared_ptr<State> state) {
  CloseOnStrand(*state);
  co_return;
}

// The first room made for a payload; it then doubles with what arrived.
constexpr std::size_t kFirstPayloadBytes = 64 * 1024;

// True once `buffer` is full; false when the stream ended first or failed,
// whatever was read before. A stop ends it with OperationCanceledException.
boost::asio::awaitable<bool> ReadExactlyOrEof(State& state, std::span<std::uint8_t> buffer, StopToken stop) {
  if (buffer.empty()) co_return true;
  auto [error, count] = co_await boost::asio::async_read(
      *state.Stream, boost::asio::buffer(buffer.data(), buffer.size()), boost::asio::as_tuple(StopAware(stop)));
  co_return !error && count == buffer.size();
}

// The payload of `length` bytes into `payload`. The header is the peer's
// word only: room is made as bytes arrive, so a header announcing megabytes
// followed by nothing costs no more than the first step.
boost::asio::awaitable<bool> ReadPayload(State& state, std::size_t length, RpcFrame::Buffer& payload,
                                         StopToken stop) {
  while (payload.size() < length) {
    const std::size_t have = payload.size();
    payload.resize(std::min(length, std::max(kFirstPayloadBytes, have * 2)));
    if (!co_await ReadExactlyOrEof(state, std::span(payload).subspan(have), stop)) co_return false;
  }
  co_return true;
}

[[noreturn]] void ThrowClosed(const State& state) {
  if (state.WriteTimedOut) throw TimeoutException(std::string(TlsFrameTransport::WriteTimedOutMessage));
  throw ObjectDisposedException("the TLS frame transport is closed");
}

boost::asio::awaitable<std::optional<RpcFrame>> ReceiveOnStrand(std::shared_ptr<State> state, StopToken stop) {
  if (state->Closed || state->ReceiveBroken) co_return std::nullopt;
  try {
    std::array<std::uint8_t, TlsFrameHeader::Size> headerBytes{};
    if (!co_await ReadExactlyOrEof(*state, headerBytes, stop)) co_return std::nullopt;
    const TlsFrameHeader header = TlsFrameHeader::Decode(headerBytes);
    if (!header.Acceptable(state->MaxFrameBytes)) {
      CloseOnStrand(*state);
      co_return std::nullopt;
    }
    RpcFrame::Buffer payload;
    if (!co_await ReadPayload(*state, header.Length, payload, stop)) co_return std::nullopt;
    co_return RpcFrame(header.FrameKindValue(), std::move(payload));
  } catch (const OperationCanceledException&) {
    state->ReceiveBroken = true;
    throw;
  }
}

boost::asio::awaitable<void> SendOnStrand(std::shared_ptr<State> state, RpcFrame frame, StopToken stop) {
  if (state->Closed) ThrowClosed(*state);
  const auto payload = frame.Data();
  const auto header = TlsFrameHeader::Encode(frame.Kind(), static_cast<std::uint32_t>(payload.size()));
  const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(header),
                                                         boost::asio::buffer(payload.data(), payload.size())};
  // A peer that stops reading would hold this write, and every send queued
  // behind it, for ever: nothing else on this link would notice.
  // The deadline's wait needs no strand (the stop reaches the write through
  // it anyway), and a plain executor is cheaper to park with.
  const StopSource deadline =
      StopSource::WithDeadline(state->Strand.get_inner_executor(), state->Time, state->WriteTimeout);
  const StopSource write = StopSource::Linked({stop, deadline.Token()});
  boost::system::error_code error;
  try {
    std::tie(error, std::ignore) = co_await boost::asio::async_write(*state->Stream, buffers,
                                                                     boost::asio::as_tuple(StopAware(write.Token())));
  } catch (const OperationCanceledException&) {
    CloseOnStrand(*state);
    if (stop.StopRequested()) throw;
    state->WriteTimedOut = true;
    ThrowClosed(*state);
  }
  if (error) {
    const bool wasClosed = state->Closed;
    CloseOnStrand(*state);
    if (wasClosed) ThrowClosed(*state);
    throw IoException("write a frame: " + error.message());
  }
}

}  // namespace

TlsFrameTransport::TlsFrameTransport(std::unique_ptr<Stream> stream, std::int32_t maxFrameBytes, TimeProvider& time,
                                     std::chrono::nanoseconds writeTimeout) {
  if (!stream) throw ArgumentException("a TLS frame transport needs a stream");
  if (maxFrameBytes < 0) throw ArgumentOutOfRangeException("the largest frame size must not be negative");
  if (writeTimeout <= std::chrono::nanoseconds::zero()) {
    throw ArgumentOutOfRangeException("the write time-out must be positive");
  }
  state_ = std::make_shared<State>(std::move(stream), maxFrameBytes, time, writeTimeout);
}

TlsFrameTransport::~TlsFrameTransport() {
  // Pending operations hold the state; closing ends them, so it is freed.
  if (!state_->Closed) boost::asio::post(state_->Strand, [state = state_] { CloseOnStrand(*state); });
}

std::int32_t TlsFrameTransport::MaxFrameBytes() const noexcept { return state_->MaxFrameBytes; }

boost::asio::awaitable<void> TlsFrameTransport::SendAsync(RpcFrame frame, StopToken stop) {
  auto state = state_;
  if (frame.Data().size() > static_cast<std::size_t>(state->MaxFrameBytes)) {
    throw InvalidOperationException(std::string(FrameTooLargeMessage));
  }
  auto lease = co_await state->SendLock.EnterAsync(stop);
  co_await detail::OnStrand(state->Strand, SendOnStrand(state, std::move(frame), std::move(stop)));
}

boost::asio::awaitable<std::optional<RpcFrame>> TlsFrameTransport::ReceiveAsync(StopToken stop) {
  auto state = state_;
  co_return co_await detail::OnStrand(state->Strand, ReceiveOnStrand(state, std::move(stop)));
}

boost::asio::awaitable<void> TlsFrameTransport::CloseAsync(std::string /*reason*/, StopToken /*stop*/) {
  // Writes complete only once their bytes are handed to the connection, so
  // nothing is left to flush: closing is disposing.
  co_await DisposeAsync();
}

boost::asio::awaitable<void> TlsFrameTransport::DisposeAsync() {
  auto state = state_;
  co_await detail::OnStrand(state->Strand, CloseStream(state));
}

}  // namespace dravin
