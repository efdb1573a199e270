#include "dravin/enrollment/utf8_text.hpp"

#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <span>

#include "dravin/core/hex.hpp"

namespace dravin {
namespace {

bool IsControl(UChar32 c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void AppendHex(std::string& out, std::uint8_t value) { out += Hex::Encode(std::span(&value, 1)); }

// Walks `text` one character at a time; `visit` gets the character (negative
// for an ill-formed sequence) and the bytes it took.
template <class Visit>
void ForEachCharacter(std::string_view text, Visit&& visit) {
  // ICU counts in int32_t: longer text is walked in pieces, each cut before
  // a byte that cannot continue a sequence, so no piece splits a character.
  constexpr std::size_t kPiece = INT32_MAX / 2;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t base = 0;
  while (base < text.size()) {
    std::size_t piece = text.size() - base;
    if (piece > kPiece) {
      piece = kPiece;
      while (piece > kPiece - 4 && (bytes[base + piece] & 0xC0) == 0x80) --piece;
    }
    const auto length = static_cast<std::int32_t>(piece);
    std::int32_t offset = 0;
    while (offset < length) {
      const std::int32_t start = offset;
      UChar32 c = 0;
      U8_NEXT(bytes + base, offset, length, c);
      visit(c, text.substr(base + static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    base += piece;
  }
}

}  // namespace

bool IsValidUtf8(std::string_view text) noexcept {
  bool valid = true;
  ForEachCharacter(text, [&](UChar32 c, std::string_view) { valid = valid && c >= 0; });
  return valid;
}

bool HasControlCharacters(std::string_view text) noexcept {
  bool found = false;
  ForEachCharacter(text, [&](UChar32 c, std::string_view) { found = found || (c >= 0 && IsControl(c)); });
  return found;
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachCharacter(text, [&](UChar32 c, std::string_view sequence) {
    if (c >= 0 && !IsControl(c)) {
      out += sequence;
    } else if (c >= 0x80) {
      out += "\\u{";
      AppendHex(out, static_cast<std::uint8_t>(c));
      out += '}';
    } else {
      for (const char byte : sequence) {
        out += "\\x";
        AppendHex(out, static_cast<std::uint8_t>(byte));
      }
    }
  });
  return out;
}

}  // namespace dravin
