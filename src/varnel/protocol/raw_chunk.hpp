#pragma once
// One flush of one block: its column streams, and the container that carries
// them to the agent.
//
// Frame:  "VNRC" | version 1 | CRC-32C (u32 LE) of the rest | Brotli stream
// Body:   header JSON length (i32 LE) | header JSON | column bytes, stream by
//         stream and column by column, with nothing between them
// Column: for a nullable column a presence bitmap (row i is bit i % 8 of byte
//         i / 8), then one unsigned LEB128 per row that has a value: the
//         zigzagged difference from the previous present value for delta
//         columns, the zigzagged value for plain signed ones, the value
//         itself for plain unsigned ones.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/protocol/chunk_header.hpp"
#include "varnel/protocol/stream_specs.hpp"

namespace varnel {

struct RawColumn {
  std::string Name;
  ColumnType Type = ColumnType::I64;
  ColumnEnc Enc = ColumnEnc::Plain;
  bool Nullable = false;
  ColumnRole Role = ColumnRole::None;
  // One value per row; unsigned types are held in the same 64 bits.
  std::vector<std::int64_t> Values;
  // One flag per row (true: the row has a value), or none when every row has
  // one. Only nullable columns have rows without a value.
  std::optional<std::vector<bool>> Present;
};

struct RawStream {
  std::string Name;
  std::vector<RawColumn> Columns;
  // Every column holds exactly this many values (and flags, where it has them).
  std::int32_t Count = 0;

  // The first column of that exact name, or null.
  const RawColumn* Column(std::string_view name) const noexcept;
  RawColumn* Column(std::string_view name) noexcept;
};

struct RawChunk {
  static constexpr std::uint8_t FrameVersion = 1;
  static constexpr std::size_t PrefixSize = 9;
  static constexpr int BrotliQuality = 4;
  static constexpr int BrotliWindowBits = 22;

  RawChunkHeader Header;
  std::vector<RawStream> Streams;

  // The frame. Changes the header as EncodeBody does.
  std::vector<std::uint8_t> Encode();

  // The uncompressed body. First sets the header's ContainerVersion to 1 and
  // replaces its Streams with the layout of this chunk's streams, so that the
  // header always describes the bytes that follow it.
  std::vector<std::uint8_t> EncodeBody();

  // The body around a header already written as JSON text. Throws
  // dravin::ArgumentException for a stream that breaks its invariants (a
  // column whose values or flags do not match the count, or a column that is
  // not nullable but lacks a value).
  static std::vector<std::uint8_t> EncodeBody(std::string_view headerJson, std::span<const RawStream> streams);

  // The frame around a body: prefix, then the body as one Brotli stream.
  static std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> body);

  // Appends one column's bytes.
  static void WriteColumn(std::vector<std::uint8_t>& output, const RawColumn& column);

  // Header texts: "u8" ... "i32", and "i64" for every other code.
  static std::string_view TypeName(ColumnType type) noexcept;
  // "ts_probe", "ts_agent", "ts_local"; none for ColumnRole::None.
  static std::optional<std::string_view> RoleName(ColumnRole role) noexcept;

 private:
  // Brings the header up to date and writes it as JSON.
  std::string WriteHeader();
};

}  // namespace varnel
