#pragma once
// Authenticated UDP datagrams of the data plane: a 28-byte little-endian head,
// zero padding, and a 16-byte tag over everything before it.
//
//   0 magic "NM" | 2 version 1 | 3 type | 4 session id u64 | 12 block key i32
//   16 seq u32 | 20 timestamp i64 (µs) | 28 zeros | n-16 tag

#include <cstddef>
#include <cstdint>
#include <span>

#include "varnel/protocol/data_plane_key.hpp"

namespace varnel {

struct UdpHeader {
  // 1 echo request, 2 echo reply, 3 train packet or train hello.
  std::uint8_t Type = 0;
  std::uint64_t SessionId = 0;
  // The same 32 bits as the unsigned block key of the block it belongs to.
  std::int32_t Key = 0;
  std::uint32_t Seq = 0;
  // Sender's monotonic clock, microseconds.
  std::int64_t Timestamp = 0;
};

struct UdpWire {
  static constexpr std::uint16_t Magic = 0x4D4E;
  static constexpr std::uint8_t Version = 1;
  static constexpr std::uint8_t TypeEchoRequest = 1;
  static constexpr std::uint8_t TypeEchoReply = 2;
  static constexpr std::uint8_t TypeTrain = 3;
  static constexpr std::size_t HeaderSize = 28;
  static constexpr std::size_t TagSize = DataPlaneKey::TagSize;
  static constexpr std::size_t MinSize = HeaderSize + TagSize;  // 44
  static constexpr std::size_t MaxSize = 1472;

  // True and the head when the size, magic, version and type are valid;
  // otherwise false and a head of zeros. The tag is not looked at.
  static bool TryParse(std::span<const std::uint8_t> datagram, UdpHeader& header) noexcept;

  // Whether the last 16 bytes are the tag of the bytes before them (fixed-time
  // comparison). False for anything shorter than the smallest datagram.
  static bool Verify(std::span<const std::uint8_t> datagram, const DataPlaneKey& key);

  // Writes the tag of all bytes but the last 16 into the last 16. Throws
  // dravin::ArgumentException for fewer than 16 bytes.
  static void Seal(std::span<std::uint8_t> datagram, const DataPlaneKey& key);

  // Zero-fills the whole destination, writes the head and seals it. Throws
  // dravin::ArgumentOutOfRangeException unless 44 <= size <= 1472.
  static void Write(std::span<std::uint8_t> destination, const UdpHeader& header, const DataPlaneKey& key);
};

}  // namespace varnel
