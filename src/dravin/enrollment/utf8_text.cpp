/*
 * Walks the text one code point at a time with ICU, stopping at the first malformed sequence.
 */
#include "dravin/enrollment/utf8_text.hpp"

#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

namespace dravin {

bool IsValidUtf8(std::string_view text) noexcept {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    // Advances offset itself and makes c negative on a malformed or cut-off sequence.
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace dravin
