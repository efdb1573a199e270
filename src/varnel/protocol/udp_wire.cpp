/*
 * Builds and checks the authenticated datagrams of the UDP data plane. Write lays out the head and
 * ends with Seal, which puts the tag in the last 16 bytes. On receipt, TryParse checks the form
 * and needs no key, while Verify checks only size and tag, so a datagram has to pass both.
 */
#include "varnel/protocol/udp_wire.hpp"

#include <boost/endian/conversion.hpp>

#include <algorithm>

#include "dravin/core/errors.hpp"

namespace varnel {

namespace {

constexpr const char* kSizeMessage = "destination: packet size must be between 44 and 1472 bytes";
constexpr const char* kSealTooShort = "datagram: a sealed datagram needs at least 16 bytes";

constexpr std::size_t kVersionAt = 2;
constexpr std::size_t kTypeAt = 3;
constexpr std::size_t kSessionAt = 4;
constexpr std::size_t kKeyAt = 12;
constexpr std::size_t kSeqAt = 16;
// The timestamp ends at 20 + 8 = 28, which is HeaderSize; a further field would have to raise that
// size.
constexpr std::size_t kTimestampAt = 20;

}  // namespace

bool UdpWire::TryParse(std::span<const std::uint8_t> datagram, UdpHeader& header) noexcept {
  // Cleared before the checks, so a reused header keeps no fields of an earlier datagram on
  // failure.
  header = UdpHeader{};
  if (datagram.size() < MinSize || datagram.size() > MaxSize) return false;
  const unsigned char* p = datagram.data();
  if (boost::endian::load_little_u16(p) != Magic || p[kVersionAt] != Version) return false;
  const std::uint8_t type = p[kTypeAt];
  // The range test relies on the type codes being contiguous; a new type must extend the bound.
  if (type < TypeEchoRequest || type > TypeTrain) return false;
  header.Type = type;
  header.SessionId = boost::endian::load_little_u64(p + kSessionAt);
  header.Key = boost::endian::load_little_s32(p + kKeyAt);
  header.Seq = boost::endian::load_little_u32(p + kSeqAt);
  header.Timestamp = boost::endian::load_little_s64(p + kTimestampAt);
  return true;
}

bool UdpWire::Verify(std::span<const std::uint8_t> datagram, const DataPlaneKey& key) {
  if (datagram.size() < MinSize) return false;
  // For 100 bytes the tag covers the first 84, padding included, and sits at 84 to 99.
  const std::size_t covered = datagram.size() - TagSize;
  return key.CheckTag(datagram.first(covered), datagram.subspan(covered).first<TagSize>());
}

void UdpWire::Seal(std::span<std::uint8_t> datagram, const DataPlaneKey& key) {
  if (datagram.size() < TagSize) throw dravin::ArgumentException(kSealTooShort);
  const std::size_t covered = datagram.size() - TagSize;
  key.ComputeTag(datagram.first(covered), datagram.subspan(covered).first<TagSize>());
}

void UdpWire::Write(std::span<std::uint8_t> destination, const UdpHeader& header, const DataPlaneKey& key) {
  if (destination.size() < MinSize || destination.size() > MaxSize) {
    throw dravin::ArgumentOutOfRangeException(kSizeMessage);
  }
  std::fill(destination.begin(), destination.end(), std::uint8_t{0});
  unsigned char* p = destination.data();
  boost::endian::store_little_u16(p, Magic);
  p[kVersionAt] = Version;
  p[kTypeAt] = header.Type;
  boost::endian::store_little_u64(p + kSessionAt, header.SessionId);
  boost::endian::store_little_s32(p + kKeyAt, header.Key);
  boost::endian::store_little_u32(p + kSeqAt, header.Seq);
  boost::endian::store_little_s64(p + kTimestampAt, header.Timestamp);
  // Any later change to the bytes needs another Seal, or Verify fails.
  Seal(destination, key);
}

}  // namespace varnel
