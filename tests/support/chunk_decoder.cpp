/*
 * Unpacks a compressed chunk frame into its header and rows of integers, throwing at the first
 * thing found to break the format. DecodeFrame checks the prefix and checksum, decompresses the
 * rest and passes it to DecodeBody, which parses the JSON header and then reads the column data
 * behind it. One Reader moves forward through the body; nothing gives offsets, so columns must be
 * read in exactly the order the header lists them.
 */
#include "support/chunk_decoder.hpp"

#include <brotli/decode.h>

#include <boost/json/parse.hpp>

#include <cstring>
#include <stdexcept>

namespace varnel::testing {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("chunk: " + what); }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool AtEnd() const { return at_ == bytes_.size(); }
  std::size_t Left() const { return bytes_.size() - at_; }

  std::span<const std::uint8_t> Take(std::size_t n) {
    // Compares with what is left instead of adding n to at_, which could wrap for a huge n.
    if (bytes_.size() - at_ < n) Fail("body ends early");
    auto part = bytes_.subspan(at_, n);
    at_ += n;
    return part;
  }

  std::uint64_t Leb128() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      const std::uint8_t b = Take(1)[0];
      // Each byte carries seven bits, lowest group first: AC 02 gives 44 + (2 << 7) = 300. Nine
      // bytes cover 63 bits, so a tenth may add only one and has to be 0 or 1.
      if (i == 9 && b > 1) Fail("varint above 64 bits");
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    Fail("varint longer than 10 bytes");
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Undoes zigzag, where the low bit holds the sign: 0, 1, 2, 3 become 0, -1, 1, -2. For 3 the
// magnitude is 1, and ~1 is -2.
std::int64_t UnZigZag(std::uint64_t z) {
  const std::uint64_t magnitude = z >> 1;
  return static_cast<std::int64_t>((z & 1) ? ~magnitude : magnitude);
}

const boost::json::value& Member(const boost::json::object& object, const char* name) {
  const auto* v = object.if_contains(name);
  if (v == nullptr) Fail(std::string("header lacks \"") + name + "\"");
  return *v;
}

std::string Text(const boost::json::object& object, const char* name) {
  const auto& v = Member(object, name);
  if (!v.is_string()) Fail(std::string("\"") + name + "\" is not a string");
  return std::string(v.get_string());
}

DecodedColumn ReadColumn(Reader& reader, const boost::json::object& header, std::int64_t count) {
  DecodedColumn column;
  column.Name = Text(header, "name");
  column.Type = Text(header, "type");
  column.Enc = Text(header, "enc");
  const auto& nullable = Member(header, "nullable");
  if (!nullable.is_bool()) Fail("\"nullable\" is not a boolean");
  column.Nullable = nullable.get_bool();
  if (header.contains("role")) column.Role = Text(header, "role");

  // Every present row takes at least one byte and every row one bit of a
  // bitmap: a count that the bytes left cannot hold is refused before
  // anything of its size is allocated.
  const auto n = static_cast<std::uint64_t>(count);
  const std::uint64_t least = column.Nullable ? (n + 7) / 8 : n;
  if (least > reader.Left()) Fail("column \"" + column.Name + "\" announces more rows than the body holds");
  std::vector<bool> present(n, true);
  if (column.Nullable) {
    auto bitmap = reader.Take((n + 7) / 8);
    std::uint64_t set = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Rows fill each byte from its low bit up: row 10 is bit 2 of byte 1.
      const bool bit = (bitmap[i / 8] >> (i % 8)) & 1;
      present[i] = bit;
      set += bit ? 1 : 0;
    }
    // With 10 rows the second byte uses bits 0 and 1, so shifting it by 2 must leave zero. The n %
    // 8 test also keeps back() away from the empty bitmap of a column without rows.
    if (n % 8 != 0 && (bitmap.back() >> (n % 8)) != 0) Fail("bitmap has bits past the last row");
    if (set > reader.Left()) Fail("column \"" + column.Name + "\" announces more values than the body holds");
  }
  column.Rows.reserve(n);

  const bool isUnsigned = column.Type == "u8" || column.Type == "u16" || column.Type == "u32" || column.Type == "u64";
  if (!isUnsigned && column.Type != "i32" && column.Type != "i64") Fail("unknown type " + column.Type);
  if (column.Enc != "plain" && column.Enc != "delta") Fail("unknown encoding " + column.Enc);
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!present[i]) {
      column.Rows.emplace_back();
      continue;
    }
    const std::uint64_t word = reader.Leb128();
    std::int64_t value;
    if (column.Enc == "delta") {
      // A delta counts from the last present row, so nulls do not move previous: word 10, a null,
      // then word 3 give 5, none, 3. The sum is done unsigned so that overflow wraps instead of
      // being undefined.
      value = static_cast<std::int64_t>(static_cast<std::uint64_t>(previous) +
                                        static_cast<std::uint64_t>(UnZigZag(word)));
      previous = value;
    } else if (isUnsigned) {
      value = static_cast<std::int64_t>(word);
    } else {
      value = UnZigZag(word);
    }
    column.Rows.emplace_back(value);
  }
  return column;
}

}  // namespace

std::uint32_t ReferenceCrc32C(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::vector<std::uint8_t> BrotliDecompress(std::span<const std::uint8_t> compressed, std::size_t maxBytes) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> out;
  std::size_t availableIn = compressed.size();
  const std::uint8_t* nextIn = compressed.data();
  BrotliDecoderResult result;
  do {
    std::uint8_t chunk[4096];
    std::size_t availableOut = sizeof chunk;
    std::uint8_t* nextOut = chunk;
    result = BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    out.insert(out.end(), chunk, nextOut);
    // Checked after each piece of at most 4096 bytes, so a small input that expands hugely is
    // stopped soon after the limit.
    if (out.size() > maxBytes) {
      BrotliDecoderDestroyInstance(state);
      Fail("body larger than " + std::to_string(maxBytes) + " bytes");
    }
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // The whole input was given at once, so a decoder asking for more means a truncated stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) Fail("Brotli stream is damaged or incomplete");
  if (availableIn != 0) Fail("bytes after the Brotli stream");
  return out;
}

DecodedChunk DecodeBody(std::span<const std::uint8_t> body) {
  Reader reader(body);
  auto lengthBytes = reader.Take(4);
  std::int32_t length;
  std::memcpy(&length, lengthBytes.data(), 4);  // the test host is little-endian
  if (length < 0) Fail("negative header length");
  auto json = reader.Take(static_cast<std::size_t>(length));

  DecodedChunk chunk;
  chunk.HeaderText.assign(json.begin(), json.end());
  boost::json::value header = boost::json::parse(chunk.HeaderText);
  if (!header.is_object()) Fail("header is not an object");
  chunk.Header = header.as_object();
  const auto& streams = Member(chunk.Header, "streams");
  if (!streams.is_array()) Fail("\"streams\" is not an array");
  for (const auto& s : streams.get_array()) {
    const auto& object = s.as_object();
    DecodedStream stream;
    stream.Name = Text(object, "name");
    stream.Count = Member(object, "count").as_int64();
    // ReadColumn converts the count to unsigned, where a negative one would become huge.
    if (stream.Count < 0) Fail("negative row count");
    for (const auto& c : Member(object, "columns").as_array()) {
      stream.Columns.push_back(ReadColumn(reader, c.as_object(), stream.Count));
    }
    chunk.Streams.push_back(std::move(stream));
  }
  if (!reader.AtEnd()) Fail("bytes after the last column");
  return chunk;
}

DecodedChunk DecodeFrame(std::span<const std::uint8_t> frame, std::size_t maxBodyBytes) {
  // Nine bytes: 4 of magic, 1 of version, 4 of checksum, low byte first. The checksum covers the
  // compressed bytes, so damage is found before Brotli sees them.
  if (frame.size() < 9) Fail("shorter than the prefix");
  if (std::memcmp(frame.data(), "VNRC", 4) != 0) Fail("bad magic");
  if (frame[4] != 1) Fail("unknown frame version");
  const std::uint32_t stored = static_cast<std::uint32_t>(frame[5]) | static_cast<std::uint32_t>(frame[6]) << 8 |
                               static_cast<std::uint32_t>(frame[7]) << 16 | static_cast<std::uint32_t>(frame[8]) << 24;
  if (stored != ReferenceCrc32C(frame.subspan(9))) Fail("CRC mismatch");
  const auto body = BrotliDecompress(frame.subspan(9), maxBodyBytes);
  return DecodeBody(body);
}

}  // namespace varnel::testing
