#pragma once
// TCP side of the data plane: the 47-byte hello that opens a data connection,
// length-prefixed messages, and the 12-byte stamp at the start of echo and
// heartbeat payloads. All integers little-endian.
//
// Hello: 0 magic "NM" | 2 version 1 | 3 session id i64 | 11 block key i32
//        15 nonce (16) | 31 tag over bytes 0-30 (16)
// Message: unsigned LEB128 length, then that many bytes.
// Stamp: 0 sequence number i32 | 4 time in microseconds i64

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dravin/core/varint.hpp"
#include "varnel/protocol/data_plane_key.hpp"

namespace varnel {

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

  // The next message payload, or none when the stream ends before a whole
  // message, the prefix is invalid or the length is above MaxMessageLength
  // (nothing after such a prefix is read). The caller treats none as the end
  // of the connection. Other stream failures, including the cancellation of
  // the awaiting coroutine (its cancellation slot reaches the pending read),
  // are thrown unchanged as boost::system::system_error.
  template <class AsyncReadStream>
  static boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> ReadMessageAsync(AsyncReadStream& stream);

  // Writes the length prefix and then the payload, as two writes. The
  // payload must stay alive until the write completes.
  template <class AsyncWriteStream>
  static boost::asio::awaitable<void> WriteMessageAsync(AsyncWriteStream& stream, std::span<const std::uint8_t> payload);

 private:
  static bool IsEndOfStream(const boost::system::error_code& ec) noexcept {
    return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
  }
};

template <class AsyncReadStream>
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> TcpWire::ReadMessageAsync(AsyncReadStream& stream) {
  LengthPrefix prefix;
  for (;;) {
    std::uint8_t byte = 0;
    boost::system::error_code ec;
    co_await boost::asio::async_read(stream, boost::asio::buffer(&byte, 1),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      if (IsEndOfStream(ec)) co_return std::nullopt;
      throw boost::system::system_error(ec);
    }
    const LengthPrefix::Status status = prefix.Push(byte);
    if (status == LengthPrefix::Status::Invalid) co_return std::nullopt;
    if (status == LengthPrefix::Status::Complete) break;
  }
  if (prefix.Length() > MaxMessageLength) co_return std::nullopt;
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(prefix.Length()));
  if (!payload.empty()) {
    boost::system::error_code ec;
    co_await boost::asio::async_read(stream, boost::asio::buffer(payload),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      if (IsEndOfStream(ec)) co_return std::nullopt;
      throw boost::system::system_error(ec);
    }
  }
  co_return payload;
}

template <class AsyncWriteStream>
boost::asio::awaitable<void> TcpWire::WriteMessageAsync(AsyncWriteStream& stream,
                                                        std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, dravin::Varint::MaxBytes> prefix;
  const int prefixLength = dravin::Varint::Encode(prefix, payload.size());
  co_await boost::asio::async_write(stream, boost::asio::buffer(prefix.data(), static_cast<std::size_t>(prefixLength)),
                                    boost::asio::use_awaitable);
  co_await boost::asio::async_write(stream, boost::asio::buffer(payload.data(), payload.size()),
                                    boost::asio::use_awaitable);
}

}  // namespace varnel
