#pragma once
// Hexadecimal text of byte strings: lower-case when written (digests, session
// ids), either case when read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravin {

struct Hex {
  static std::string Encode(std::span<const std::uint8_t> bytes);
  // None for an odd length or a character that is not a hexadecimal digit.
  static std::optional<std::vector<std::uint8_t>> Decode(std::string_view text);
};

}  // namespace dravin
