#pragma once
// A chunk reader written from the container format alone, for the tests: it
// shares nothing with the encoder (its own CRC, varints and zigzag, Brotli's
// decoder, Boost.JSON's parser) and refuses anything that does not follow
// the format exactly, trailing bytes included.

#include <boost/json/value.hpp>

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

std::vector<std::uint8_t> BrotliDecompress(std::span<const std::uint8_t> compressed);

// Each throws std::runtime_error naming what is wrong.
DecodedChunk DecodeBody(std::span<const std::uint8_t> body);
DecodedChunk DecodeFrame(std::span<const std::uint8_t> frame);

}  // namespace varnel::testing
