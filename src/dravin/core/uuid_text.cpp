/*
 * Converts between 16 bytes and UUID text. TryParse trims blanks, lets the remaining length choose
 * the form, strips any enclosing pair and leaves the digits to ParseDigits. Format writes the
 * bytes in array order, the same order in which parsing fills them.
 */
#include "dravin/core/uuid_text.hpp"

#include <cstddef>

namespace dravin {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Where the hyphens stand in the 36-character form.
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// 32 hexadecimal digits, with hyphens where `hyphenated` says.
std::optional<UuidText::Bytes> ParseDigits(std::string_view text, bool hyphenated) noexcept {
  UuidText::Bytes bytes{};
  std::size_t digit = 0;
  std::size_t hyphen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // `hyphen < 4` is tested first, so kHyphens is not read past its end after the last hyphen.
    if (hyphenated && hyphen < 4 && i == kHyphens[hyphen]) {
      if (text[i] != '-') return std::nullopt;
      ++hyphen;
      continue;
    }
    const int value = HexValue(text[i]);
    if (value < 0 || digit >= 32) return std::nullopt;
    if (digit % 2 == 0) {
      // The first digit of a pair sets the high half and the second fills the low half: "a7" gives
      // 0xa0, then 0xa7.
      bytes[digit / 2] = static_cast<std::uint8_t>(value << 4);
    } else {
      bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | value);
    }
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<UuidText::Bytes> UuidText::TryParse(std::string_view text) noexcept {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  switch (text.size()) {
    case 32:
      return ParseDigits(text, false);
    case 36:
      return ParseDigits(text, true);
    case 38:
      // The two ends must be of the same kind, so "{...)" is refused. The 36 characters between
      // them must be hyphenated.
      if ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')')) {
        return ParseDigits(text.substr(1, 36), true);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string UuidText::Format(const Bytes& bytes) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give digit groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHexDigits[bytes[i] >> 4];
    text += kHexDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace dravin
