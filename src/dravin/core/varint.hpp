#pragma once
// Unsigned LEB128, least significant group first, at most 10 bytes.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace dravin {

struct Varint {
  static constexpr int MaxBytes = 10;

  // Writes the encoding at the start of `destination` and returns its length.
  // Throws std::out_of_range when the destination is too short.
  static int Encode(std::span<std::uint8_t> destination, std::uint64_t value);

  // Appends exactly the encoded bytes.
  static void WriteTo(std::vector<std::uint8_t>& output, std::uint64_t value);
  static void WriteTo(std::string& output, std::uint64_t value);
  static void WriteTo(std::ostream& output, std::uint64_t value);
};

}  // namespace dravin
