/*
 * Checks the binary chunk format from both sides: column bytes against hand-written hex, and whole
 * chunks by encoding them and reading them back with a separate test decoder. A body is a
 * four-byte little-endian header length, the JSON header and then the column data; a frame puts a
 * nine-byte prefix of magic, version and CRC before the Brotli-compressed body. Col and
 * EveryColumn build the input, RawChunk encodes it, and ExpectSame compares the decoded rows with
 * what went in.
 */
#include "varnel/protocol/raw_chunk.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "support/chunk_decoder.hpp"
#include "support/wire_test_util.hpp"
#include "varnel/protocol/crc32c.hpp"

namespace varnel {
namespace {

using testing::DecodeBody;
using testing::DecodedChunk;
using testing::DecodeFrame;
using testing::FromHex;
using testing::ToHex;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Leaves the role at its default and the name at "c". Present left unset means no flags were
// given, which in a nullable column counts as all rows present.
RawColumn Col(ColumnType type, ColumnEnc enc, bool nullable, std::vector<std::int64_t> values,
              std::optional<std::vector<bool>> present = std::nullopt) {
  RawColumn c;
  c.Name = "c";
  c.Type = type;
  c.Enc = enc;
  c.Nullable = nullable;
  c.Values = std::move(values);
  c.Present = std::move(present);
  return c;
}

std::string ColumnHex(const RawColumn& column) {
  std::vector<std::uint8_t> out;
  RawChunk::WriteColumn(out, column);
  return ToHex(out);
}

TEST(Crc32CTest, CheckValueAndReference) {
  // 0xE3069283 is the well-known check value of CRC-32C for these nine digits. The longer input
  // comes from a fixed seed, so a mismatch with the reference can be repeated.
  const std::string check = "123456789";
  EXPECT_EQ(Crc32C::Compute(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xE3069283u);
  EXPECT_EQ(Crc32C::Compute({}), 0u);
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(1000);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  EXPECT_EQ(Crc32C::Compute(data), testing::ReferenceCrc32C(data));
}

TEST(RawChunkColumnTest, KnownColumnBytes) {
  using T = ColumnType;
  using E = ColumnEnc;
  struct Case {
    const char* name;
    RawColumn column;
    const char* hex;
  };
  // Values are base-128 varints, low seven bits first. Signed values and deltas are zigzagged
  // before that, so 5, 3 in a delta column is 5 then -2, giving 10 and 3, or 0a 03. Plain unsigned
  // values skip the zigzag: 200 is c8 01. A nullable column starts with a bitmap, lowest bit
  // first: 05 marks rows 0 and 2, then 100 gives c8 01, and 103 is taken against 100, not the
  // absent row, giving 06. Differences wrap at 64 bits, so the step from max to min is 1, written
  // 02.
  const std::vector<Case> cases = {
      {"delta 5, 3", Col(T::I64, E::Delta, false, {5, 3}), "0a03"},
      {"nullable delta 100, absent, 103", Col(T::I64, E::Delta, true, {100, 0, 103}, std::vector{true, false, true}),
       "05c80106"},
      {"plain i64 -1", Col(T::I64, E::Plain, false, {-1}), "01"},
      {"plain u64 all bits", Col(T::U64, E::Plain, false, {-1}), "ffffffffffffffffff01"},
      {"plain u8 200 is not zigzagged", Col(T::U8, E::Plain, false, {200}), "c801"},
      {"plain i32 minimum", Col(T::I32, E::Plain, false, {std::numeric_limits<std::int32_t>::min()}), "ffffffff0f"},
      {"plain i64 extremes", Col(T::I64, E::Plain, false, {kMin, kMax}), "ffffffffffffffffff01feffffffffffffffff01"},
      {"delta wraps from max to min", Col(T::I64, E::Delta, false, {kMax, kMin}), "feffffffffffffffff0102"},
      {"unsigned delta 0 to all bits", Col(T::U64, E::Delta, false, {0, -1}), "0001"},
      {"nine present rows, no flags", Col(T::U8, E::Plain, true, {1, 2, 3, 4, 5, 6, 7, 8, 9}), "ff01010203040506070809"},
      {"nine rows flagged present",
       Col(T::U8, E::Plain, true, {1, 2, 3, 4, 5, 6, 7, 8, 9}, std::vector<bool>(9, true)), "ff01010203040506070809"},
      {"all absent", Col(T::U32, E::Delta, true, {7, 7, 7}, std::vector<bool>(3, false)), "00"},
      {"empty nullable", Col(T::U32, E::Delta, true, {}), ""},
      {"empty plain", Col(T::I64, E::Plain, false, {}), ""},
      {"not nullable with all flags set", Col(T::U16, E::Plain, false, {300}, std::vector{true}), "ac02"},
  };
  for (const auto& c : cases) EXPECT_EQ(ColumnHex(c.column), c.hex) << c.name;
}

TEST(RawChunkColumnTest, RefusesColumnsABodyCouldNotDescribe) {
  // Flags that do not match the values, or a missing value in a column
  // without a bitmap, would make the rest of the body unreadable.
  std::vector<std::uint8_t> out;
  EXPECT_THROW(RawChunk::WriteColumn(out, Col(ColumnType::I64, ColumnEnc::Plain, true, {1, 2}, std::vector{true})),
               dravin::ArgumentException);
  // Having flags is not what is refused: the table above accepts a column that is not nullable
  // when its flags are all set. It is the false one that has nowhere to be recorded.
  EXPECT_THROW(RawChunk::WriteColumn(out, Col(ColumnType::I64, ColumnEnc::Plain, false, {1}, std::vector{false})),
               dravin::ArgumentException);

  RawStream stream;
  stream.Name = "s";
  stream.Count = 3;
  stream.Columns.push_back(Col(ColumnType::I64, ColumnEnc::Plain, false, {1, 2}));
  const std::vector<RawStream> streams{stream};
  // The count goes into the header and tells a reader how many rows each column has, so three rows
  // announced over two values must be refused.
  EXPECT_THROW(RawChunk::EncodeBody("{}", streams), dravin::ArgumentException);

  // A negative count is refused whether or not the stream has columns.
  for (const bool withColumn : {false, true}) {
    RawStream negative;
    negative.Name = "n";
    negative.Count = -1;
    if (withColumn) negative.Columns.push_back(Col(ColumnType::I64, ColumnEnc::Plain, false, {}));
    const std::vector<RawStream> one{negative};
    EXPECT_THROW(RawChunk::EncodeBody("{}", one), dravin::ArgumentException) << withColumn;
    RawChunk chunk;
    chunk.Streams = one;
    EXPECT_THROW(chunk.Encode(), dravin::ArgumentException) << withColumn;
  }
}

// The test decoder must refuse, not abort on, a small body that announces
// more rows than it could hold.
TEST(ChunkDecoderTest, RefusesCountsTheBodyCannotHold) {
  for (const bool nullable : {false, true}) {
    const std::string json = std::string(R"({"streams":[{"name":"s","count":1000000000000000,"columns":[)") +
                             R"({"name":"c","type":"i64","enc":"plain","nullable":)" + (nullable ? "true" : "false") +
                             "}]}]}";
    // Builds the body by hand, since the encoder refuses a count that does not match its column.
    // Each 0x01 added at the end is a complete one-byte value, so the fault is the count of 10^15
    // rows against eight bytes.
    std::vector<std::uint8_t> body(4);
    const auto length = static_cast<std::uint32_t>(json.size());
    for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(length >> (8 * i));
    body.insert(body.end(), json.begin(), json.end());
    body.resize(body.size() + 8, 0x01);
    EXPECT_THROW(DecodeBody(body), std::runtime_error) << nullable;
  }
  // A bitmap that says more rows are present than there are bytes for them.
  const std::string json = R"({"streams":[{"name":"s","count":16,"columns":[{"name":"c","type":"i64","enc":"plain","nullable":true}]}]})";
  std::vector<std::uint8_t> body{static_cast<std::uint8_t>(json.size()), 0, 0, 0};
  body.insert(body.end(), json.begin(), json.end());
  // The bytes ff ff mark all 16 rows as present, but only two bytes follow, and each value takes
  // at least one.
  body.insert(body.end(), {0xFF, 0xFF, 0x01, 0x01});
  EXPECT_THROW(DecodeBody(body), std::runtime_error);
}

TEST(ChunkDecoderTest, CapsTheDecompressedBody) {
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  const std::vector<std::uint8_t> frame = RawChunk::Frame(zeros);
  // subspan(9) skips the prefix and leaves the Brotli stream. Without an explicit limit the full 1
  // MiB comes back; a limit of 4096 refuses the same data, both here and when passed through
  // DecodeFrame.
  EXPECT_EQ(testing::BrotliDecompress(std::span(frame).subspan(9)).size(), zeros.size());
  EXPECT_THROW(testing::BrotliDecompress(std::span(frame).subspan(9), 4096), std::runtime_error);
  EXPECT_THROW(DecodeFrame(frame, 4096), std::runtime_error);
}

TEST(RawChunkTest, HeaderTexts) {
  EXPECT_EQ(RawChunk::TypeName(ColumnType::U8), "u8");
  EXPECT_EQ(RawChunk::TypeName(ColumnType::U16), "u16");
  EXPECT_EQ(RawChunk::TypeName(ColumnType::U32), "u32");
  EXPECT_EQ(RawChunk::TypeName(ColumnType::U64), "u64");
  EXPECT_EQ(RawChunk::TypeName(ColumnType::I32), "i32");
  EXPECT_EQ(RawChunk::TypeName(ColumnType::I64), "i64");
  EXPECT_EQ(RawChunk::TypeName(static_cast<ColumnType>(42)), "i64");
  EXPECT_EQ(RawChunk::RoleName(ColumnRole::None), std::nullopt);
  EXPECT_EQ(RawChunk::RoleName(ColumnRole::TsProbe), "ts_probe");
  EXPECT_EQ(RawChunk::RoleName(ColumnRole::TsAgent), "ts_agent");
  EXPECT_EQ(RawChunk::RoleName(ColumnRole::TsLocal), "ts_local");
}

TEST(RawChunkTest, StreamColumnFindsTheFirstExactName) {
  RawStream stream;
  stream.Columns.resize(3);
  stream.Columns[0].Name = "t1";
  stream.Columns[1].Name = "T4";
  stream.Columns[2].Name = "t1";
  // Compares addresses: the result points into the stream's own vector, at the first of the two t1
  // columns. Such a pointer does not outlast a reallocation of Columns.
  EXPECT_EQ(stream.Column("t1"), &stream.Columns[0]);
  EXPECT_EQ(stream.Column("t4"), nullptr);
  EXPECT_EQ(stream.Column(""), nullptr);
}


// The header texts, restated here so that the decoder's view of a column is
// not derived from the encoder's own tables.
const char* TypeText(ColumnType t) {
  // Indexed by the enumerator's number without a range check, so the entries must stay in the
  // order of ColumnType, and a new type needs an entry here.
  static const char* const names[] = {"u8", "u16", "u32", "u64", "i32", "i64"};
  return names[static_cast<int>(t)];
}
const char* RoleText(ColumnRole r) {
  static const char* const names[] = {nullptr, "ts_probe", "ts_agent", "ts_local"};
  return names[static_cast<int>(r)];
}

std::vector<std::uint8_t> EncodeChunk(const std::vector<RawStream>& streams) {
  RawChunk chunk;
  chunk.Streams = streams;
  return chunk.Encode();
}

struct TypeRange {
  ColumnType type;
  std::int64_t min;
  std::int64_t max;  // as held in the 64 bits
};
const TypeRange kRanges[] = {
    {ColumnType::U8, 0, 255},
    {ColumnType::U16, 0, 65535},
    {ColumnType::U32, 0, 4294967295},
    {ColumnType::U64, 0, -1},  // all bits set
    {ColumnType::I32, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
    {ColumnType::I64, kMin, kMax},
};

std::int64_t RandomIn(std::mt19937_64& random, const TypeRange& r) {
  // The two 64-bit types take the raw generator output, since every bit pattern is valid for them.
  // U64 could not go through the distribution at all: that requires a lower bound no greater than
  // the upper, and here they are 0 and -1.
  if (r.type == ColumnType::U64 || r.type == ColumnType::I64) return static_cast<std::int64_t>(random());
  std::uniform_int_distribution<std::int64_t> d(r.min, r.max);
  return d(random);
}

// Selects the flags of nullable columns: Mixed sets the first five rows and about two thirds of
// the rest, AllAbsent clears every flag, and NoFlags leaves Present unset, which must read back as
// all present.
enum class Fill { Mixed, AllAbsent, NoFlags };

// One column of every type, encoding and nullability.
RawStream EveryColumn(const std::string& name, std::int32_t count, Fill fill, std::mt19937_64& random) {
  RawStream stream;
  stream.Name = name;
  stream.Count = count;
  int role = 0;
  for (const auto& range : kRanges) {
    for (ColumnEnc enc : {ColumnEnc::Plain, ColumnEnc::Delta}) {
      for (bool nullable : {false, true}) {
        RawColumn c;
        c.Name = std::string(TypeText(range.type)) + (enc == ColumnEnc::Delta ? "_d" : "_p") + (nullable ? "_n" : "");
        c.Type = range.type;
        c.Enc = enc;
        c.Nullable = nullable;
        // The two inner loops make four columns per type, so a role falls on the same combination
        // each time: plain gets None, plain nullable TsProbe, delta TsAgent and delta nullable
        // TsLocal.
        c.Role = static_cast<ColumnRole>(role++ % 4);
        for (std::int32_t i = 0; i < count; ++i) {
          // The extremes of the type first, both ways round, so deltas wrap.
          const std::int64_t edges[] = {range.min, range.max, range.min, 0, range.max};
          // A U8 column starts 0, 255, 0, 0, 255. For I64 the first step, from min to max, wraps
          // to -1. With fewer than five rows only the front of the list is used.
          c.Values.push_back(i < 5 ? edges[i] : RandomIn(random, range));
        }
        if (nullable && fill != Fill::NoFlags) {
          std::vector<bool> present;
          for (std::int32_t i = 0; i < count; ++i) {
            // The generator is drawn from only for Mixed rows after the fifth, so changing a fill
            // also shifts the random values of whatever is built later from the same generator.
            present.push_back(fill == Fill::Mixed && (i < 5 || random() % 3 != 0));
          }
          c.Present = std::move(present);
        }
        stream.Columns.push_back(std::move(c));
      }
    }
  }
  return stream;
}

// The ASSERT checks guard the indexing below them, but they return only from this function; the
// calling test would go on.
void ExpectSame(const std::vector<RawStream>& streams, const DecodedChunk& decoded) {
  ASSERT_EQ(decoded.Streams.size(), streams.size());
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const auto& in = streams[s];
    const auto& out = decoded.Streams[s];
    EXPECT_EQ(out.Name, in.Name);
    EXPECT_EQ(out.Count, in.Count);
    ASSERT_EQ(out.Columns.size(), in.Columns.size());
    for (std::size_t c = 0; c < in.Columns.size(); ++c) {
      const auto& ic = in.Columns[c];
      const auto& oc = out.Columns[c];
      EXPECT_EQ(oc.Name, ic.Name);
      EXPECT_EQ(oc.Type, TypeText(ic.Type)) << ic.Name;
      EXPECT_EQ(oc.Enc, ic.Enc == ColumnEnc::Delta ? "delta" : "plain") << ic.Name;
      EXPECT_EQ(oc.Nullable, ic.Nullable) << ic.Name;
      if (RoleText(ic.Role) == nullptr) {
        EXPECT_EQ(oc.Role, std::nullopt) << ic.Name;
      } else {
        EXPECT_EQ(oc.Role, RoleText(ic.Role)) << ic.Name;
      }
      ASSERT_EQ(oc.Rows.size(), ic.Values.size()) << ic.Name;
      for (std::size_t i = 0; i < ic.Values.size(); ++i) {
        // Values holds an entry for absent rows too, and the encoder drops it, so such a row must
        // decode to no value rather than to the number put in.
        const bool present = !ic.Present || (*ic.Present)[i];
        if (present) {
          EXPECT_EQ(oc.Rows[i], ic.Values[i]) << in.Name << "." << ic.Name << " row " << i;
        } else {
          EXPECT_EQ(oc.Rows[i], std::nullopt) << in.Name << "." << ic.Name << " row " << i;
        }
      }
    }
  }
}

TEST(RawChunkRoundTripTest, EveryTypeEncodingAndNullability) {
  std::mt19937_64 random(20261221);
  // 300 rows need 38 bitmap bytes, the last with four bits in use; 11 and 9 rows need two bytes,
  // and an empty stream none. Braced initialisers are evaluated left to right, so the shared
  // generator feeds the streams in a fixed order.
  const std::vector<RawStream> streams = {
      EveryColumn("mixed", 300, Fill::Mixed, random),
      EveryColumn("empty", 0, Fill::Mixed, random),
      EveryColumn("absent", 11, Fill::AllAbsent, random),
      EveryColumn("unflagged", 9, Fill::NoFlags, random),
      EveryColumn("one", 1, Fill::Mixed, random),
  };
  const auto frame = EncodeChunk(streams);
  const DecodedChunk decoded = DecodeFrame(frame);
  ExpectSame(streams, decoded);
}

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(RawChunkEncodeHeaderTest, ChunkWithoutStreamsIsItsDefaultHeaderAlone) {
  RawChunk chunk;
  const auto body = chunk.EncodeBody();
  // An unset agent_id is written as null, while an unset task_id is left out altogether. The text
  // is compared whole, so a new header member or another order fails here.
  const std::string expected =
      R"({"chunk_id":"00000000-0000-0000-0000-000000000000","container_version":1,"kind":"","agent_id":null,)"
      R"("params":{},"port":0,"start_utc_ms":0,"duration_ms":0,"partial":false,)"
      R"("clock":{"agent_mono_us":0,"utc_ms":0,"probe_offset_us":0,"probe_drift_ppb":0},)"
      R"("streams":[],"ip_version":"ipv4"})";
  // Length, header, and no column data at all.
  const auto n = static_cast<std::uint32_t>(expected.size());
  std::vector<std::uint8_t> want{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  const auto text = Bytes(expected);
  want.insert(want.end(), text.begin(), text.end());
  EXPECT_EQ(ToHex(body), ToHex(want));
  const DecodedChunk decoded = DecodeFrame(chunk.Encode());
  EXPECT_EQ(decoded.HeaderText, expected);
  EXPECT_TRUE(decoded.Streams.empty());
}

TEST(RawChunkEncodeHeaderTest, HeaderDescribesTheChunkItArrivesWith) {
  // Fields that the chunk itself determines are given wrong values first: version 7 and the two
  // stale streams must give way to 1 and msg, while the kind, ids, params, port, start time and
  // clock offset pass through as set.
  RawChunk chunk;
  chunk.Header.IpVersion = "ipv6";
  chunk.Header.ContainerVersion = 7;
  chunk.Header.Kind = "udp_echo";
  chunk.Header.TaskId = TaskId("t-1");
  chunk.Header.AgentId = dravin::NodeId("agent-9");
  chunk.Header.Params = boost::json::object{{"rate_pps", 50}, {"size", 64}};
  chunk.Header.Port = 7444;
  chunk.Header.StartUtcMs = 1766336400123;
  chunk.Header.Clock->ProbeOffsetUs = -12;
  StreamHeader stale;
  stale.Name = "stale";
  stale.Count = 99;
  chunk.Header.Streams = std::vector<StreamHeader>{stale, stale};

  // A stream without rows is listed with its columns but adds no bytes,
  // a nullable column included.
  RawStream msg;
  msg.Name = "msg";
  RawColumn seq = Col(ColumnType::U32, ColumnEnc::Delta, false, {});
  seq.Name = "seq";
  RawColumn t4 = Col(ColumnType::I64, ColumnEnc::Delta, true, {});
  t4.Name = "t4";
  t4.Role = ColumnRole::TsProbe;
  msg.Columns = {seq, t4};
  chunk.Streams = {msg};

  const DecodedChunk decoded = DecodeFrame(chunk.Encode());
  EXPECT_EQ(decoded.HeaderText,
            R"({"chunk_id":"00000000-0000-0000-0000-000000000000","container_version":1,"kind":"udp_echo",)"
            R"("task_id":"t-1","agent_id":"agent-9","params":{"rate_pps":50,"size":64},"port":7444,)"
            R"("start_utc_ms":1766336400123,"duration_ms":0,"partial":false,)"
            R"("clock":{"agent_mono_us":0,"utc_ms":0,"probe_offset_us":-12,"probe_drift_ppb":0},)"
            R"("streams":[{"name":"msg","count":0,"columns":[)"
            R"({"name":"seq","type":"u32","enc":"delta","nullable":false},)"
            R"({"name":"t4","type":"i64","enc":"delta","nullable":true,"role":"ts_probe"}]}],)"
            R"("ip_version":"ipv6"})");
  ASSERT_EQ(decoded.Streams.size(), 1u);
  EXPECT_EQ(decoded.Streams[0].Columns.size(), 2u);
  // The chunk's own header now says the same.
  EXPECT_EQ(chunk.Header.ContainerVersion, 1);
  ASSERT_TRUE(chunk.Header.Streams.has_value());
  ASSERT_EQ(chunk.Header.Streams->size(), 1u);
  EXPECT_EQ((*chunk.Header.Streams)[0].Name, "msg");
}

TEST(RawChunkFrameTest, PrefixCrcAndBrotliStream) {
  std::mt19937_64 random(3);
  const std::vector<RawStream> streams = {EveryColumn("s", 64, Fill::Mixed, random)};
  RawChunk chunk;
  chunk.Streams = streams;
  const auto body = chunk.EncodeBody();
  const auto frame = chunk.Encode();
  ASSERT_GT(frame.size(), 9u);
  EXPECT_EQ(ToHex(std::span(frame).first(5)), "564e524301");  // "VNRC", version 1
  // The CRC covers exactly the compressed bytes, not the prefix.
  const auto compressed = std::span(frame).subspan(9);
  const std::uint32_t crc = testing::ReferenceCrc32C(compressed);
  EXPECT_EQ(ToHex(std::span(frame).subspan(5, 4)),
            ToHex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                            static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)}));
  // A Brotli stream opens with its window size: 22 bits is the nibble 1011.
  EXPECT_EQ(frame[9] & 0x0F, 0x0B);
  EXPECT_EQ(testing::BrotliDecompress(compressed), body);

  // The reader notices damage anywhere in the compressed part.
  auto damaged = frame;
  // Flips one bit halfway through the frame. That lies beyond the prefix because 24 columns of 64
  // largely random rows make the frame far longer than 18 bytes. A CRC catches any single-bit
  // change.
  damaged[frame.size() / 2] ^= 0x10;
  EXPECT_THROW(DecodeFrame(damaged), std::runtime_error);
}

}  // namespace
}  // namespace varnel
