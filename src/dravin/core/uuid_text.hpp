#pragma once
// The text forms of a 16-byte UUID, shared by the outbox's identifiers and
// the measurement chunk ids: written hyphenated in lower case; read
// hyphenated in either case, as 32 digits alone, or hyphenated inside
// braces or parentheses, with surrounding white space ignored.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravin {

struct UuidText {
  using Bytes = std::array<std::uint8_t, 16>;

  // None for anything but the forms above.
  static std::optional<Bytes> TryParse(std::string_view text) noexcept;
  static std::string Format(const Bytes& bytes);
};

}  // namespace dravin
