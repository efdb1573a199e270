/*
 * Checks the variable-length integer encoding against known byte sequences through its three
 * outputs: a fixed buffer, a growing vector and a stream.
 */
#include "dravin/core/varint.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

namespace dravin {
namespace {

TEST(VarintTest, KnownVectors) {
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  };
  // Seven bits go into each byte, lowest first, and the high bit marks that more follow. 300 is 2
  // * 128 + 44, so 44 with the high bit gives 0xAC and then comes 0x02. 64 bits make nine full
  // groups and one bit, hence ten bytes.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, Varint::MaxBytes> buffer{};
    const int n = Varint::Encode(buffer, c.value);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), c.bytes) << c.value;
    // The marker byte shows that WriteTo appends and does not overwrite.
    std::vector<std::uint8_t> out{0xEE};
    Varint::WriteTo(out, c.value);
    ASSERT_EQ(out.size(), c.bytes.size() + 1);
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), out.begin() + 1));
    std::ostringstream stream;
    Varint::WriteTo(stream, c.value);
    EXPECT_EQ(stream.str(), std::string(c.bytes.begin(), c.bytes.end())) << c.value;
  }
}

TEST(VarintTest, ShortDestinationIsAnIndexError) {
  std::array<std::uint8_t, 1> buffer{};
  // 128 needs two bytes, so the second one finds no room.
  EXPECT_THROW(Varint::Encode(buffer, 128), std::out_of_range);
  EXPECT_EQ(buffer[0], 0x80);  // the bytes already written stay
}

}  // namespace
}  // namespace dravin
