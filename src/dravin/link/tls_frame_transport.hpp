#pragma once
// Frames on a TLS byte stream, for the peer link. Each frame is a 5-byte
// header, then its payload:
//
//   offset 0, 4 bytes: payload length, unsigned little-endian (header not counted)
//   offset 4, 1 byte:  kind, 0 Text or 1 Binary
//   offset 5:          payload (may be empty)
//
// The stream has no close message: a peer that breaks the format, ends the
// stream inside a frame or fails is simply the end of the frames.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "dravin/core/time_provider.hpp"
#include "dravin/rpc/rpc_message.hpp"
#include "dravin/rpc/rpc_transport.hpp"

namespace dravin {

struct TlsFrameHeader {
  static constexpr std::size_t Size = 5;

  std::uint32_t Length = 0;
  std::uint8_t Kind = 0;

  static std::array<std::uint8_t, Size> Encode(FrameKind kind, std::uint32_t length) noexcept;
  static TlsFrameHeader Decode(std::span<const std::uint8_t, Size> bytes) noexcept;

  // A header the receiver may follow: kind Text or Binary and a length of at
  // most `maxFrameBytes` (compared unsigned, so a length with the top bit
  // set is over any limit).
  bool Acceptable(std::int32_t maxFrameBytes) const noexcept;
  // Only for an acceptable header.
  FrameKind FrameKindValue() const noexcept { return static_cast<FrameKind>(Kind); }
};

class TlsFrameTransport final : public IRpcTransport {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  static constexpr std::int32_t DefaultMaxFrameBytes = 8 * 1024 * 1024;
  static constexpr std::chrono::nanoseconds DefaultWriteTimeout = std::chrono::seconds(30);
  static constexpr std::string_view FrameTooLargeMessage = "frame exceeds the maximum size";
  static constexpr std::string_view WriteTimedOutMessage = "the peer took no frame within the write time-out";

  // Takes an authenticated stream. Its operations run on a strand made from
  // the stream's executor, so sends and the receive may come from any thread.
  // Each frame's write must end within `writeTimeout` on `time`, which must
  // outlive the transport's operations.
  TlsFrameTransport(std::unique_ptr<Stream> stream, std::int32_t maxFrameBytes, TimeProvider& time,
                    std::chrono::nanoseconds writeTimeout = DefaultWriteTimeout);
  ~TlsFrameTransport() override;
  TlsFrameTransport(const TlsFrameTransport&) = delete;
  TlsFrameTransport& operator=(const TlsFrameTransport&) = delete;

  // InvalidOperationException FrameTooLargeMessage for a payload over the
  // limit (nothing is written); IoException when the write fails. A write
  // that fails or is cancelled may have left half a frame behind, so it
  // ends the connection. So does a write that the peer does not take
  // within the write time-out (a peer that stopped reading): it, and every
  // later send, fails with TimeoutException WriteTimedOutMessage, and the
  // receive reports the end of the frames.
  boost::asio::awaitable<void> SendAsync(RpcFrame frame, StopToken stop) override;
  // None at the end of the stream, inside a frame too, on an I/O failure,
  // after the transport was closed, and for a header over the limit or of
  // an unknown kind (which also ends the connection). A cancelled receive
  // leaves the stream inside a frame: later receives report none. The
  // payload's buffer grows with the bytes that arrive, not with the length
  // the header announces.
  boost::asio::awaitable<std::optional<RpcFrame>> ReceiveAsync(StopToken stop) override;
  // Ends the connection; the reason is not sent.
  boost::asio::awaitable<void> CloseAsync(std::string reason, StopToken stop) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  std::int32_t MaxFrameBytes() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dravin
