/*
 * Encodes and decodes the fixed layouts of the TCP data plane and sorts its stream errors into
 * exceptions. A connection opens with WriteHello on one end; the other can call TryReadHello
 * without a key, learn the session id from it, and then call VerifyHello with that session's key.
 * Later messages are read through LengthPrefix, which ReadMessageAsync feeds byte by byte, and may
 * start with a stamp.
 */
#include "varnel/protocol/tcp_wire.hpp"

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "dravin/core/errors.hpp"

namespace varnel {

namespace {

constexpr const char* kHelloDestinationTooShort = "destination: a hello needs 47 bytes";
constexpr const char* kHelloNonceTooShort = "nonce: a hello needs a nonce of 16 bytes";
constexpr const char* kStampTooShort = "message: a stamp needs 12 bytes";

constexpr std::size_t kHelloVersionAt = 2;
constexpr std::size_t kHelloSessionAt = 3;
constexpr std::size_t kHelloKeyAt = 11;
constexpr std::size_t kHelloNonceAt = 15;
constexpr std::size_t kHelloTagAt = 31;
constexpr std::size_t kStampTimeAt = 4;

// These tie the offsets to the sizes: 15 + 16 = 31 and 31 + 16 = 47. Resizing the nonce or the tag
// stops the build until the layout is adapted.
static_assert(kHelloTagAt + DataPlaneKey::TagSize == TcpWire::HelloSize);
static_assert(kHelloNonceAt + TcpWire::NonceSize == kHelloTagAt);

}  // namespace

void TcpWire::WriteHello(std::span<std::uint8_t> destination, std::int64_t sessionId, std::int32_t blockKey,
                         std::span<const std::uint8_t> nonce, const DataPlaneKey& key) {
  if (destination.size() < HelloSize) throw dravin::ArgumentException(kHelloDestinationTooShort);
  if (nonce.size() < NonceSize) throw dravin::ArgumentException(kHelloNonceTooShort);
  unsigned char* p = destination.data();
  // Little-endian order puts 0x4E first and 0x4D second, which reads "NM" on the wire.
  boost::endian::store_little_u16(p, Magic);
  p[kHelloVersionAt] = Version;
  boost::endian::store_little_s64(p + kHelloSessionAt, sessionId);
  boost::endian::store_little_s32(p + kHelloKeyAt, blockKey);
  std::memcpy(p + kHelloNonceAt, nonce.data(), NonceSize);
  // Must come last, since the tag covers bytes 0 to 30, which are all filled by now.
  key.ComputeTag(destination.first(kHelloTagAt), destination.subspan(kHelloTagAt).first<DataPlaneKey::TagSize>());
}

bool TcpWire::TryReadHello(std::span<const std::uint8_t> hello, TcpHello& out) noexcept {
  if (hello.size() < HelloSize) return false;
  const unsigned char* p = hello.data();
  if (boost::endian::load_little_u16(p) != Magic || p[kHelloVersionAt] != Version) return false;
  out.SessionId = boost::endian::load_little_s64(p + kHelloSessionAt);
  out.BlockKey = boost::endian::load_little_s32(p + kHelloKeyAt);
  std::memcpy(out.Nonce.data(), p + kHelloNonceAt, NonceSize);
  return true;
}

// Magic and version are covered by the tag but not compared with the expected values here;
// TryReadHello does that.
bool TcpWire::VerifyHello(std::span<const std::uint8_t> hello, const DataPlaneKey& key) {
  if (hello.size() < HelloSize) return false;
  return key.CheckTag(hello.first(kHelloTagAt), hello.subspan(kHelloTagAt).first<DataPlaneKey::TagSize>());
}

void TcpWire::ThrowStreamFailure(const boost::system::error_code& ec, std::string_view what) {
  // Tested first because operation_aborted is itself a system error and would otherwise be
  // reported as a socket failure.
  if (ec == boost::asio::error::operation_aborted) {
    throw dravin::OperationCanceledException(std::string(what) + ": " + ec.message());
  }
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    dravin::ThrowSocketError(ec, what);
  }
  throw dravin::IoException(std::string(what) + ": " + ec.message());
}

void TcpWire::WriteStamp(std::span<std::uint8_t> message, std::int32_t seq, std::int64_t timeUs) {
  if (message.size() < StampSize) throw dravin::ArgumentException(kStampTooShort);
  // Clears what a reused buffer held, so data meant to follow the stamp must be written after this
  // call.
  std::fill(message.begin(), message.end(), std::uint8_t{0});
  boost::endian::store_little_s32(message.data(), seq);
  boost::endian::store_little_s64(message.data() + kStampTimeAt, timeUs);
}

bool TcpWire::TryReadStamp(std::span<const std::uint8_t> payload, std::int32_t& seq, std::int64_t& timeUs) noexcept {
  if (payload.size() < StampSize) {
    seq = 0;
    timeUs = 0;
    return false;
  }
  seq = boost::endian::load_little_s32(payload.data());
  timeUs = boost::endian::load_little_s64(payload.data() + kStampTimeAt);
  return true;
}

// Each byte adds seven bits, lowest group first. Length 300 arrives as 0xAC 0x02: the first gives
// 44 and NeedMore, the second adds 2 << 7 = 256 and gives Complete. Nothing resets the state, so
// each message needs a new LengthPrefix.
TcpWire::LengthPrefix::Status TcpWire::LengthPrefix::Push(std::uint8_t byte) noexcept {
  if (count_ >= MaxPrefixBytes) return Status::Invalid;
  // The 10th byte lands at bit 63: only its lowest bit counts and the rest
  // fall off the top. A prefix padded with zero groups therefore still
  // gives its small value and is accepted; only what lands above the
  // message bound is refused, by the reader.
  const int shift = (7 * count_) % 64;
  // The cast must precede the shift: the masked byte is an int, too narrow for the later groups.
  length_ |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
  ++count_;
  if ((byte & 0x80) == 0) return Status::Complete;
  return count_ == MaxPrefixBytes ? Status::Invalid : Status::NeedMore;
}

}  // namespace varnel
