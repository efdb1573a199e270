#include "varnel/protocol/crc32c.hpp"

#include <boost/crc.hpp>

namespace varnel {

namespace {

// Boost names the polynomial in its normal form; 0x82F63B78 is the same
// polynomial reflected. Initial value and final XOR all ones, reflected in
// and out. Boost builds its 256-entry table once, as a static.
using Castagnoli = boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;

}  // namespace

std::uint32_t Crc32C::Compute(std::span<const std::uint8_t> bytes) noexcept {
  Castagnoli crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

}  // namespace varnel
