/*
 * Makes, reads and prints chunk identifiers. New puts a big-endian millisecond stamp before random
 * bits, which lets plain byte comparison sort by time; Parse adds an error message to what
 * TryParse finds.
 */
#include "varnel/protocol/identifiers.hpp"

#include <openssl/rand.h>

#include <chrono>

#include "dravin/core/errors.hpp"
#include "dravin/core/uuid_text.hpp"

namespace varnel {

ChunkId ChunkId::New(const dravin::TimeProvider& time) {
  const auto sinceEpoch = time.UtcNow().time_since_epoch();
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  // A clock before 1970 has no place in 48 unsigned bits; it stamps zero.
  const std::uint64_t stamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);

  ByteArray bytes{};
  // Fills bytes 6 to 15; the version and variant bits are set in them afterwards and would be
  // overwritten if this came later.
  if (RAND_bytes(bytes.data() + 6, 10) != 1) dravin::ThrowOpenSslError("random bytes for a chunk id");
  for (std::size_t i = 0; i < 6; ++i) {
    // Highest byte first: i = 0 shifts by 40, i = 5 by 0, so 0x0123456789AB becomes 01 23 45 67 89
    // AB.
    bytes[i] = static_cast<std::uint8_t>(stamp >> (8 * (5 - i)));
  }
  // Version 7 takes the high four bits here and the variant the top two of byte 8, leaving 74
  // random bits.
  bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0F));
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));
  return ChunkId(bytes);
}

std::optional<ChunkId> ChunkId::TryParse(std::string_view text) noexcept {
  if (auto bytes = dravin::UuidText::TryParse(text)) return ChunkId(*bytes);
  return std::nullopt;
}

ChunkId ChunkId::Parse(std::string_view text) {
  if (auto id = TryParse(text)) return *id;
  // Outside input: quote no more of it than a UUID could need.
  constexpr std::size_t kShown = 40;
  const std::string shown = text.size() > kShown ? std::string(text.substr(0, kShown)) + "..." : std::string(text);
  throw dravin::FormatException("not a UUID: \"" + shown + "\"");
}

ChunkId ChunkId::FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) {
    throw dravin::ArgumentException("a chunk id has 16 bytes, got " + std::to_string(bytes.size()));
  }
  ByteArray copy{};
  for (std::size_t i = 0; i < kSize; ++i) copy[i] = bytes[i];
  return ChunkId(copy);
}

std::string ChunkId::ToString() const { return dravin::UuidText::Format(bytes_); }

}  // namespace varnel
