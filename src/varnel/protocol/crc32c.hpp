#pragma once
// CRC-32C (Castagnoli), the damage check of chunk frames.

#include <cstdint>
#include <span>

namespace varnel {

struct Crc32C {
  static std::uint32_t Compute(std::span<const std::uint8_t> bytes) noexcept;
};

}  // namespace varnel
