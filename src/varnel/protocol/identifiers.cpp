#include "varnel/protocol/identifiers.hpp"

#include <openssl/rand.h>

#include <chrono>

#include "dravin/core/errors.hpp"

namespace varnel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Positions of the hyphens in the 36-character form.
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// 32 hexadecimal digits, nothing else.
std::optional<ChunkId> ParseDigits(std::string_view digits) noexcept {
  if (digits.size() != 32) return std::nullopt;
  ChunkId::ByteArray bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = HexValue(digits[2 * i]);
    const int low = HexValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return ChunkId(bytes);
}

// The 36-character hyphenated form.
std::optional<ChunkId> ParseHyphenated(std::string_view text) noexcept {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (next < 4 && i == kHyphens[next]) {
      if (text[i] != '-') return std::nullopt;
      ++next;
      continue;
    }
    digits += text[i];
  }
  return ParseDigits(digits);
}

}  // namespace

ChunkId ChunkId::New(const dravin::TimeProvider& time) {
  const auto sinceEpoch = time.UtcNow().time_since_epoch();
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  // A clock before 1970 has no place in 48 unsigned bits; it stamps zero.
  const std::uint64_t stamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);

  ByteArray bytes{};
  if (RAND_bytes(bytes.data() + 6, 10) != 1) dravin::ThrowOpenSslError("random bytes for a chunk id");
  for (std::size_t i = 0; i < 6; ++i) {
    bytes[i] = static_cast<std::uint8_t>(stamp >> (8 * (5 - i)));
  }
  bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0F));
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));
  return ChunkId(bytes);
}

std::optional<ChunkId> ChunkId::TryParse(std::string_view text) noexcept {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  switch (text.size()) {
    case 32: return ParseDigits(text);
    case 36: return ParseHyphenated(text);
    case 38:
      if ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')')) {
        return ParseHyphenated(text.substr(1, 36));
      }
      return std::nullopt;
    default: return std::nullopt;
  }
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

std::string ChunkId::ToString() const {
  std::string text;
  text.reserve(36);
  std::size_t next = 0;
  for (std::size_t i = 0; i < kSize; ++i) {
    if (next < 4 && text.size() == kHyphens[next]) {
      text += '-';
      ++next;
    }
    text += kHexDigits[bytes_[i] >> 4];
    text += kHexDigits[bytes_[i] & 0x0F];
  }
  return text;
}

}  // namespace varnel
