#pragma once
// TCP side of the data plane: the 47-byte hello that opens a data connection,
// length-prefixed messages, and the 12-byte stamp at the start of echo and
// heartbeat payloads. All integers little-endian.
//
// Hello: 0 magic "NM" | 2 version 1 | 3 session id i64 | 11 block key i32
//        15 nonce (16) | 31 tag over bytes 0-30 (16)
// Message: unsigned LEB128 length, then that many bytes.
// Stamp: 0 sequence number i32 | 4 time in microseconds i64

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "dravin/core/stop_aware.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/varint.hpp"
#include "varnel/protocol/data_plane_key.hpp"

namespace varnel {

// The fields of a hello, as the listener side reads them.
struct TcpHello {
  std::int64_t SessionId = 0;
  std::int32_t BlockKey = 0;
  std::array<std::uint8_t, 16> Nonce{};
};

struct TcpWire {
  static constexpr std::uint16_t Magic = 0x4D4E;
  static constexpr std::uint8_t Version = 1;
  static constexpr std::size_t HelloSize = 47;
  static constexpr std::size_t NonceSize = 16;
  static constexpr std::size_t StampSize = 12;
  // The longest message payload a reader accepts; writers are not limited.
  static constexpr std::uint64_t MaxMessageLength = 0x100000;
  static constexpr int MaxPrefixBytes = dravin::Varint::MaxBytes;

  // Writes the hello into the first 47 bytes of `destination`, using the
  // first 16 bytes of `nonce`. Throws dravin::ArgumentException when the
  // destination or the nonce is too short.
  static void WriteHello(std::span<std::uint8_t> destination, std::int64_t sessionId, std::int32_t blockKey,
                         std::span<const std::uint8_t> nonce, const DataPlaneKey& key);

  // Parses the first 47 bytes of `hello`: false (and `out` untouched) for
  // fewer bytes, another magic or another version. The tag is not checked.
  static bool TryReadHello(std::span<const std::uint8_t> hello, TcpHello& out) noexcept;

  // Whether the tag of the hello in the first 47 bytes of `hello` is right
  // under the session key, compared in fixed time; false for fewer bytes.
  static bool VerifyHello(std::span<const std::uint8_t> hello, const DataPlaneKey& key);

  // Zero-fills the whole message buffer and writes the stamp at its start.
  // Throws dravin::ArgumentException for fewer than 12 bytes.
  static void WriteStamp(std::span<std::uint8_t> message, std::int32_t seq, std::int64_t timeUs);

  // False with zeros for a payload shorter than a stamp.
  static bool TryReadStamp(std::span<const std::uint8_t> payload, std::int32_t& seq, std::int64_t& timeUs) noexcept;

  // Decodes a message length prefix one byte at a time.
  class LengthPrefix {
   public:
    enum class Status { NeedMore, Complete, Invalid };
    // Invalid once the 10th byte still has its continuation bit set.
    Status Push(std::uint8_t byte) noexcept;
    std::uint64_t Length() const noexcept { return length_; }

   private:
    std::uint64_t length_ = 0;
    int count_ = 0;
  };

  // Bytes read ahead of the current message on one stream. A length prefix
  // read byte by byte would cost a system call per byte on plain TCP, so
  // reads go through this buffer; it belongs to that one stream for the
  // stream's life, as the bytes of the next message may already sit in it.
  class ReadBuffer {
   public:
    static constexpr std::size_t DefaultCapacity = 4096;
    explicit ReadBuffer(std::size_t capacity = DefaultCapacity) : bytes_(capacity == 0 ? 1 : capacity) {}
    std::size_t Buffered() const noexcept { return end_ - begin_; }

   private:
    friend struct TcpWire;
    std::vector<std::uint8_t> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
  };

  // Reads the next message into `payload` (resized to it, so its capacity
  // is reused from message to message) and gives true; false when the
  // stream ends before a whole message, the prefix is invalid or the length
  // is above MaxMessageLength (nothing after such a prefix is consumed).
  // The caller treats false as the end of the connection. A stop of `token`
  // ends a pending read with dravin::OperationCanceledException; a failing
  // stream with dravin::SocketException (system errors) or
  // dravin::IoException (TLS errors). Run it on the stream's executor.
  template <class AsyncReadStream>
  static boost::asio::awaitable<bool> ReadMessageAsync(AsyncReadStream& stream, ReadBuffer& buffer,
                                                       std::vector<std::uint8_t>& payload, dravin::StopToken token);

  // Writes the length prefix and then the payload, as two writes, without
  // flushing. The payload must stay alive until the write completes.
  // Failures as for ReadMessageAsync.
  template <class AsyncWriteStream>
  static boost::asio::awaitable<void> WriteMessageAsync(AsyncWriteStream& stream,
                                                        std::span<const std::uint8_t> payload,
                                                        dravin::StopToken token);

  // Maps a failed read or write of a data connection into the node's
  // failure kinds; `what` leads the message.
  [[noreturn]] static void ThrowStreamFailure(const boost::system::error_code& ec, std::string_view what);

 private:
  static bool IsEndOfStream(const boost::system::error_code& ec) noexcept {
    return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
  }
};

template <class AsyncReadStream>
boost::asio::awaitable<bool> TcpWire::ReadMessageAsync(AsyncReadStream& stream, ReadBuffer& buffer,
                                                       std::vector<std::uint8_t>& payload, dravin::StopToken token) {
  LengthPrefix prefix;
  for (;;) {
    if (buffer.begin_ == buffer.end_) {
      auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer.bytes_),
                                                     boost::asio::as_tuple(dravin::StopAware(token)));
      if (ec) {
        if (IsEndOfStream(ec)) co_return false;
        ThrowStreamFailure(ec, "read a data-plane message");
      }
      buffer.begin_ = 0;
      buffer.end_ = n;
      continue;
    }
    const LengthPrefix::Status status = prefix.Push(buffer.bytes_[buffer.begin_++]);
    if (status == LengthPrefix::Status::Invalid) co_return false;
    if (status == LengthPrefix::Status::Complete) break;
  }
  if (prefix.Length() > MaxMessageLength) co_return false;
  const auto length = static_cast<std::size_t>(prefix.Length());
  payload.resize(length);
  const std::size_t buffered = std::min(length, buffer.end_ - buffer.begin_);
  if (buffered > 0) std::memcpy(payload.data(), buffer.bytes_.data() + buffer.begin_, buffered);
  buffer.begin_ += buffered;
  if (buffered < length) {
    // The rest goes straight into the payload: nothing of the next message
    // can be read ahead by an exact read.
    auto [ec, n] = co_await boost::asio::async_read(stream,
                                                    boost::asio::buffer(payload.data() + buffered, length - buffered),
                                                    boost::asio::as_tuple(dravin::StopAware(token)));
    (void)n;
    if (ec) {
      if (IsEndOfStream(ec)) co_return false;
      ThrowStreamFailure(ec, "read a data-plane message");
    }
  }
  co_return true;
}

template <class AsyncWriteStream>
boost::asio::awaitable<void> TcpWire::WriteMessageAsync(AsyncWriteStream& stream,
                                                        std::span<const std::uint8_t> payload,
                                                        dravin::StopToken token) {
  std::array<std::uint8_t, dravin::Varint::MaxBytes> prefix;
  const int prefixLength = dravin::Varint::Encode(prefix, payload.size());
  auto [ec, n] = co_await boost::asio::async_write(
      stream, boost::asio::buffer(prefix.data(), static_cast<std::size_t>(prefixLength)),
      boost::asio::as_tuple(dravin::StopAware(token)));
  if (ec) ThrowStreamFailure(ec, "write a data-plane message");
  if (payload.empty()) co_return;
  std::tie(ec, n) = co_await boost::asio::async_write(stream, boost::asio::buffer(payload.data(), payload.size()),
                                                      boost::asio::as_tuple(dravin::StopAware(token)));
  if (ec) ThrowStreamFailure(ec, "write a data-plane message");
}

}  // namespace varnel
