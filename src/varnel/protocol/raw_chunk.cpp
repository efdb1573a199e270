/*
 * Turns the column streams of a chunk into one compressed, checksummed frame. Encode first
 * rebuilds the header from the streams, then writes the header JSON and the column bytes into a
 * body, and finally compresses that body behind a fixed prefix. The column bytes carry no names or
 * separators, so the header and the data must be written from the same streams in the same order.
 * Inconsistent streams are refused with an exception before a frame exists.
 */
#include "varnel/protocol/raw_chunk.hpp"

#include <brotli/encode.h>

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "dravin/core/errors.hpp"
#include "dravin/core/varint.hpp"
#include "varnel/protocol/crc32c.hpp"
#include "varnel/protocol/varnel_json_context.hpp"

namespace varnel {

namespace {

constexpr char kMagic[4] = {'V', 'N', 'R', 'C'};
// The magic fills bytes 0 to 3, the version byte 4 and the checksum bytes 5 to 8, which adds up to
// PrefixSize, 9. Moving one of them means changing the others.
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kCrcAt = 5;

bool IsUnsigned(ColumnType type) noexcept {
  return type == ColumnType::U8 || type == ColumnType::U16 || type == ColumnType::U32 || type == ColumnType::U64;
}

// Done in unsigned arithmetic: the sign spread is 0 - (u >> 63), so neither
// the shift nor the negation can overflow.
std::uint64_t ZigZag(std::uint64_t u) noexcept { return (u << 1) ^ (0 - (u >> 63)); }

[[noreturn]] void Refuse(const RawColumn& column, const std::string& what) {
  throw dravin::ArgumentException("column \"" + column.Name + "\": " + what);
}

}  // namespace

const RawColumn* RawStream::Column(std::string_view name) const noexcept {
  for (const RawColumn& column : Columns) {
    if (column.Name == name) return &column;
  }
  return nullptr;
}

// Reuses the const search. Dropping const again is allowed because this overload is called on a
// stream that is not const.
RawColumn* RawStream::Column(std::string_view name) noexcept {
  return const_cast<RawColumn*>(static_cast<const RawStream*>(this)->Column(name));
}

std::string_view RawChunk::TypeName(ColumnType type) noexcept { return HeaderText(type); }

std::optional<std::string_view> RawChunk::RoleName(ColumnRole role) noexcept { return HeaderText(role); }

// Walks streams and columns in the order in which EncodeBody writes their bytes. The other header
// members are left as the caller set them.
std::string RawChunk::WriteHeader() {
  Header.ContainerVersion = 1;
  std::vector<StreamHeader> layout;
  layout.reserve(Streams.size());
  for (const RawStream& stream : Streams) {
    StreamHeader& entry = layout.emplace_back();
    entry.Name = stream.Name;
    entry.Count = stream.Count;
    std::vector<ColumnHeader>& columns = entry.Columns.emplace();
    columns.reserve(stream.Columns.size());
    for (const RawColumn& column : stream.Columns) {
      ColumnHeader& c = columns.emplace_back();
      c.Name = column.Name;
      c.Type = std::string(TypeName(column.Type));
      c.Enc = std::string(HeaderText(column.Enc));
      c.Nullable = column.Nullable;
      if (const auto role = RoleName(column.Role)) {
        c.Role = std::string(*role);
      } else {
        c.Role.reset();
      }
    }
  }
  Header.Streams = std::move(layout);
  return VarnelJsonContext::Write(Header);
}

std::vector<std::uint8_t> RawChunk::EncodeBody() {
  // The header must be written first, because its length and text come before the column bytes in
  // the body.
  const std::string json = WriteHeader();
  return EncodeBody(json, Streams);
}

std::vector<std::uint8_t> RawChunk::Encode() { return Frame(EncodeBody()); }

// Appends directly to output, so a refusal halfway leaves the bytes written so far in it.
void RawChunk::WriteColumn(std::vector<std::uint8_t>& output, const RawColumn& column) {
  const std::size_t n = column.Values.size();
  const std::vector<bool>* present = column.Present ? &*column.Present : nullptr;
  if (present != nullptr && present->size() != n) {
    Refuse(column, std::to_string(present->size()) + " presence flags for " + std::to_string(n) + " values");
  }
  if (column.Nullable) {
    const std::size_t start = output.size();
    // Rounds up to whole bytes: 10 rows take 2 bytes, and row 9 is bit 1 of the second. Unused
    // bits stay zero.
    output.resize(start + (n + 7) / 8, 0);
    for (std::size_t i = 0; i < n; ++i) {
      // A nullable column without flags has a value in every row, so all its row bits are set.
      if (present == nullptr || (*present)[i]) output[start + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
  }

  const bool delta = column.Enc == ColumnEnc::Delta;
  const bool zigzag = delta || !IsUnsigned(column.Type);
  // Starting from zero makes the first present value its own difference. The values 100, 103, 101
  // give 100, 3, -2, which zigzag to 200, 6, 3.
  std::uint64_t previous = 0;
  // Room for a block of rows is made at once and trimmed after it, so the
  // varints go straight into the buffer without a size check per byte.
  constexpr std::size_t kBlock = 256;
  for (std::size_t blockStart = 0; blockStart < n; blockStart += kBlock) {
    const std::size_t blockEnd = std::min(n, blockStart + kBlock);
    std::size_t at = output.size();
    output.resize(at + (blockEnd - blockStart) * dravin::Varint::MaxBytes);
    for (std::size_t i = blockStart; i < blockEnd; ++i) {
      if (present != nullptr && !(*present)[i]) {
        // Without a bitmap a reader could not tell which rows are missing.
        if (!column.Nullable) Refuse(column, "not nullable but row " + std::to_string(i) + " has no value");
        // A missing row writes nothing and leaves previous alone, so the next difference spans the
        // gap.
        continue;
      }
      const auto value = static_cast<std::uint64_t>(column.Values[i]);
      // Unsigned subtraction wraps instead of overflowing, and a reader that adds modulo 2^64 gets
      // the exact value back.
      std::uint64_t word = delta ? value - previous : value;
      if (zigzag) word = ZigZag(word);
      if (delta) previous = value;
      at += static_cast<std::size_t>(
          dravin::Varint::Encode(std::span(output.data() + at, dravin::Varint::MaxBytes), word));
    }
    output.resize(at);
  }
}

std::vector<std::uint8_t> RawChunk::EncodeBody(std::string_view headerJson, std::span<const RawStream> streams) {
  if (headerJson.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw dravin::ArgumentException("chunk header JSON too long");
  }
  // Only a reservation: a low estimate costs a reallocation, not correctness.
  std::size_t estimate = 4 + headerJson.size();
  for (const RawStream& stream : streams) {
    // Must precede the size comparison below, where a negative count would turn into a huge
    // unsigned number.
    if (stream.Count < 0) {
      throw dravin::ArgumentException("stream \"" + stream.Name + "\": negative row count " +
                                      std::to_string(stream.Count));
    }
    for (const RawColumn& column : stream.Columns) {
      if (column.Values.size() != static_cast<std::size_t>(stream.Count)) {
        Refuse(column, std::to_string(column.Values.size()) + " values in stream \"" + stream.Name + "\" of " +
                           std::to_string(stream.Count) + " rows");
      }
      // Most values of a measurement column take one to three bytes.
      estimate += (column.Values.size() + 7) / 8 + column.Values.size() * 3;
    }
  }

  std::vector<std::uint8_t> body;
  body.reserve(estimate);
  body.resize(4);
  boost::endian::store_little_s32(body.data(), static_cast<std::int32_t>(headerJson.size()));
  body.insert(body.end(), headerJson.begin(), headerJson.end());
  for (const RawStream& stream : streams) {
    for (const RawColumn& column : stream.Columns) WriteColumn(body, column);
  }
  return body;
}

std::vector<std::uint8_t> RawChunk::Frame(std::span<const std::uint8_t> body) {
  const std::size_t bound = BrotliEncoderMaxCompressedSize(body.size());
  // Brotli reports a bound of zero when the size would overflow.
  if (bound == 0 && !body.empty()) throw dravin::ArgumentException("chunk body too large to compress");
  // Compress straight into the frame, then trim it to what the stream used.
  std::vector<std::uint8_t> frame(PrefixSize + bound);
  std::size_t compressed = bound;
  if (BrotliEncoderCompress(BrotliQuality, BrotliWindowBits, BROTLI_DEFAULT_MODE, body.size(), body.data(), &compressed,
                            frame.data() + PrefixSize) != BROTLI_TRUE) {
    throw dravin::InvalidOperationException("Brotli could not compress the chunk body");
  }
  // Trimming comes before the checksum, which runs to the end of the frame and would otherwise
  // cover unused bytes.
  frame.resize(PrefixSize + compressed);
  std::memcpy(frame.data(), kMagic, sizeof kMagic);
  frame[kVersionAt] = FrameVersion;
  // Covers the compressed bytes only, not the magic or the version.
  boost::endian::store_little_u32(frame.data() + kCrcAt, Crc32C::Compute(std::span(frame).subspan(PrefixSize)));
  return frame;
}

}  // namespace varnel
