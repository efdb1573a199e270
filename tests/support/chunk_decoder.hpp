#pragma once
// A chunk reader written from the container format alone, for the tests of
// every library that ships chunks (the codec's, the blocks'): it
// shares nothing with the encoder (its own CRC, varints and zigzag, Brotli's
// decoder, Boost.JSON's parser) and refuses anything that does not follow
// the format exactly, trailing bytes included.

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnel::testing {

struct DecodedColumn {
  std::string Name;
  std::string Type;
  std::string Enc;
  bool Nullable = false;
  std::optional<std::string> Role;
  // One entry per row: the row's 64 bits, or none when the row has no value.
  std::vector<std::optional<std::int64_t>> Rows;
};

struct DecodedStream {
  std::string Name;
  std::int64_t Count = 0;
  std::vector<DecodedColumn> Columns;
};

struct DecodedChunk {
  std::string HeaderText;
  boost::json::object Header;
  std::vector<DecodedStream> Streams;
};

// The bitwise CRC-32C, from its definition.
std::uint32_t ReferenceCrc32C(std::span<const std::uint8_t> bytes);

// Larger than any chunk a block ships; a body past it is refused.
inline constexpr std::size_t kMaxDecodedBody = 64 * 1024 * 1024;

std::vector<std::uint8_t> BrotliDecompress(std::span<const std::uint8_t> compressed,
                                           std::size_t maxBytes = kMaxDecodedBody);

// Each throws std::runtime_error naming what is wrong. Row counts are
// checked against the bytes left before anything is allocated for them.
DecodedChunk DecodeBody(std::span<const std::uint8_t> body);
DecodedChunk DecodeFrame(std::span<const std::uint8_t> frame, std::size_t maxBodyBytes = kMaxDecodedBody);

}  // namespace varnel::testing
