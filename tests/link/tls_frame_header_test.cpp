/*
 * Checks the five-byte frame header without a connection: four length bytes, lowest first, then
 * one kind byte. Encoding is compared with fixed bytes, decoding with what encoding wrote, and
 * hand-made headers are then put to Acceptable, the check on kind and length.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "dravin/link/tls_frame_transport.hpp"

namespace dravin {
namespace {

using Bytes = std::array<std::uint8_t, TlsFrameHeader::Size>;

TEST(TlsFrameHeader, EncodesLengthLittleEndianThenKind) {
  EXPECT_EQ(TlsFrameHeader::Encode(FrameKind::Text, 0), (Bytes{0, 0, 0, 0, 0}));
  // 0x01020304 goes out as 4, 3, 2, 1, and the kind Binary as 1.
  EXPECT_EQ(TlsFrameHeader::Encode(FrameKind::Binary, 0x01020304), (Bytes{4, 3, 2, 1, 1}));
  EXPECT_EQ(TlsFrameHeader::Encode(FrameKind::Text, 8 * 1024 * 1024), (Bytes{0, 0, 0x80, 0, 0}));
  EXPECT_EQ(TlsFrameHeader::Encode(FrameKind::Binary, 0xFFFFFFFF), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1}));
}

TEST(TlsFrameHeader, DecodeReadsWhatEncodeWrote) {
  // The values sit at byte boundaries and around the sign bit, where a lost byte or a signed shift
  // would show.
  for (std::uint32_t length : {0u, 1u, 255u, 256u, 65536u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    for (FrameKind kind : {FrameKind::Text, FrameKind::Binary}) {
      const auto header = TlsFrameHeader::Decode(TlsFrameHeader::Encode(kind, length));
      EXPECT_EQ(header.Length, length);
      EXPECT_EQ(header.FrameKindValue(), kind);
    }
  }
}

struct AcceptCase {
  Bytes Header;
  // The limit is signed while a length is unsigned 32-bit, so 0x80000005 has to compare as
  // 2147483653 and not as a negative number that would fit under the limit.
  std::int32_t Max;
  bool Acceptable;
};

TEST(TlsFrameHeader, AcceptsOnlyKnownKindsWithinTheLimit) {
  constexpr std::int32_t kMax = 8 * 1024 * 1024;
  const AcceptCase cases[] = {
      {{0, 0, 0, 0, 0}, kMax, true},                 // empty Text
      {{0, 0, 0, 0, 1}, kMax, true},                 // empty Binary
      {{0, 0, 0x80, 0, 1}, kMax, true},              // exactly the limit
      {{1, 0, 0x80, 0, 1}, kMax, false},             // one byte over
      {{3, 0, 0, 0, 2}, kMax, false},                // kind 2, small length
      {{0, 0, 0, 0, 0xFF}, kMax, false},             // kind 255
      {{5, 0, 0, 0x80, 0}, kMax, false},             // top bit set: huge, not negative
      {{0xFF, 0xFF, 0xFF, 0xFF, 0}, kMax, false},    // largest length
      {{0xFF, 0xFF, 0xFF, 0x7F, 0}, INT32_MAX, true},  // at the largest possible limit
      {{0, 0, 0, 0x80, 0}, INT32_MAX, false},          // above it
      {{0, 0, 0, 0, 0}, 0, true},                    // a limit of 0 still takes empty frames
      {{1, 0, 0, 0, 0}, 0, false},
  };
  for (const auto& c : cases) {
    const auto header = TlsFrameHeader::Decode(c.Header);
    EXPECT_EQ(header.Acceptable(c.Max), c.Acceptable)
        << "length " << header.Length << " kind " << int(header.Kind) << " max " << c.Max;
  }
}

}  // namespace
}  // namespace dravin
