/*
 * Converts between bytes and base64 text, with one encoder and one decoder shared by both
 * alphabets. The public methods choose the alphabet and settle white space and padding;
 * DecodeDigits then sees only the remaining characters and refuses any that its table doesn't
 * know. The reverse tables are built at compile time from the alphabets, so the two directions
 * can't drift apart.
 */
#include "dravin/core/base64.hpp"

#include <array>

namespace dravin {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

// Maps every possible byte to its 6-bit value or kInvalid, so a lookup needs no range check.
constexpr std::array<std::uint8_t, 256> MakeTable(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // Plain char may be signed, so without the cast a byte above 127 would become a huge index.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardTable = MakeTable(kStandard);
constexpr auto kUrlTable = MakeTable(kUrl);

std::string EncodeWith(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the second with four zero bits at its end: 0x4D gives 19 and
  // 16, "TQ", then "==" if padded.
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes significant characters (no white space, no padding) whose count is
// not 1 modulo 4.
std::optional<std::vector<std::uint8_t>> DecodeDigits(std::string_view digits,
                                                      const std::array<std::uint8_t, 256>& table) {
  // A single leftover character carries 6 bits, too few for a byte, so no encoding has this
  // length.
  if (digits.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(digits.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : digits) {
    const std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::nullopt;
    // Old bits may shift out at the top harmlessly: at most 12 bits are still pending at this
    // point, and the mask below drops the rest.
    accumulator = (accumulator << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  // Two or four bits may be left over here and are dropped, so "TQ" and "TR" both give 0x4D.
  return out;
}

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string Base64::Encode(std::span<const std::uint8_t> bytes) { return EncodeWith(bytes, kStandard, true); }
std::string Base64::Encode(std::string_view bytes) { return Encode(AsBytes(bytes)); }
std::string Base64::EncodeUrl(std::span<const std::uint8_t> bytes) { return EncodeWith(bytes, kUrl, false); }
std::string Base64::EncodeUrl(std::string_view bytes) { return EncodeUrl(AsBytes(bytes)); }

std::optional<std::vector<std::uint8_t>> Base64::Decode(std::string_view text) {
  std::string significant;
  significant.reserve(text.size());
  for (const char c : text) {
    if (!IsWhiteSpace(c)) significant += c;
  }
  // Checked while the padding is still there, so "TQ=" and an unpadded "TQ" are both refused.
  if (significant.size() % 4 != 0) return std::nullopt;
  std::string_view digits(significant);
  if (digits.ends_with("==")) {
    digits.remove_suffix(2);
  } else if (digits.ends_with('=')) {
    digits.remove_suffix(1);
  }
  // A third "=" (or padding in the middle) is left among the digits and
  // refused there as a character outside the alphabet.
  return DecodeDigits(digits, kStandardTable);
}

std::optional<std::vector<std::uint8_t>> Base64::DecodeUrl(std::string_view text) {
  std::string_view digits = text;
  if (digits.ends_with('=')) {
    // Padding is judged against the whole text: "TQ" and "TQ==" pass, but "TQ=" has three
    // characters and is refused.
    if (text.size() % 4 != 0) return std::nullopt;
    digits.remove_suffix(digits.ends_with("==") ? 2 : 1);
  }
  return DecodeDigits(digits, kUrlTable);
}

}  // namespace dravin
