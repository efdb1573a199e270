#pragma once
// Cutting outside text short for a log line, a refusal or a close reason
// without leaving half a character at the end.

#include <cstddef>
#include <string_view>

namespace dravin {

// How much of a text that a peer chose (an error code, a reason, an id) a
// log line shows: enough to read it, while a peer that sends a megabyte
// cannot make every retry's line a megabyte.
inline constexpr std::size_t ShownPeerTextBytes = 256;

// The longest start of `text` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence. Bytes that are not UTF-8 are kept as they are.
constexpr std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes) noexcept {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Back up over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace dravin
