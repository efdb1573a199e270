/*
 * Encodes unsigned integers seven bits per byte. The WriteTo overloads encode into a local buffer
 * of MaxBytes, which holds even a full 64-bit value, and then append just the used part.
 */
#include "dravin/core/varint.hpp"

#include <ostream>
#include <stdexcept>

namespace dravin {

int Varint::Encode(std::span<std::uint8_t> destination, std::uint64_t value) {
  std::size_t n = 0;
  while (value >= 0x80) {
    if (n >= destination.size()) throw std::out_of_range("varint destination too short");
    // The cast keeps the low eight bits, and the set top bit says more follows: 300 becomes 0xAC,
    // then 0x02.
    destination[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  // The last byte has its top bit clear; zero skips the loop and still takes one byte.
  if (n >= destination.size()) throw std::out_of_range("varint destination too short");
  destination[n++] = static_cast<std::uint8_t>(value);
  return static_cast<int>(n);
}

void Varint::WriteTo(std::vector<std::uint8_t>& output, std::uint64_t value) {
  std::uint8_t scratch[MaxBytes];
  const int n = Encode(scratch, value);
  output.insert(output.end(), scratch, scratch + n);
}

void Varint::WriteTo(std::string& output, std::uint64_t value) {
  std::uint8_t scratch[MaxBytes];
  const int n = Encode(scratch, value);
  output.append(reinterpret_cast<const char*>(scratch), static_cast<std::size_t>(n));
}

void Varint::WriteTo(std::ostream& output, std::uint64_t value) {
  std::uint8_t scratch[MaxBytes];
  const int n = Encode(scratch, value);
  output.write(reinterpret_cast<const char*>(scratch), n);
}

}  // namespace dravin
