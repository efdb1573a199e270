/*
 * Pins the byte layout, the parsing rules and the tag of the UDP datagram. The fixture builds
 * sealed datagrams through UdpWire::Write, and the tests then parse, verify, damage or reseal
 * them. Expected bytes come from outside UdpWire, as a fixed hex datagram and as tags from
 * ReferenceTag, so a writer and a reader that share a mistake would still be caught. Parsing and
 * verification are tested apart: TryParse takes no key and judges size, magic, version and type,
 * while Verify answers for the tag.
 */
#include "varnel/protocol/udp_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dravin/core/errors.hpp"
#include "support/wire_test_util.hpp"

namespace varnel {
namespace {

using testing::FromHex;
using testing::ReferenceTag;
using testing::SequentialKey;
using testing::ToHex;

// Session 0x0123456789ABCDEF, key -2, seq 7, time 1234567890123, 64 bytes,
// key bytes 00..1f; the tag is HMAC-SHA256 over bytes 0-47, cut to 16.
constexpr const char* kEchoRequest64 =
    "4e4d0101 efcdab8967452301 feffffff 07000000 cb04fb711f010000"
    "00000000000000000000000000000000 00000000"
    "abb2a93f65fd88145585452097742e5c";

// The fields are little-endian on the wire, so key -2 shows up in the hex above as feffffff and
// seq 7 as 07000000.
UdpHeader SampleHeader() {
  UdpHeader header;
  header.Type = UdpWire::TypeEchoRequest;
  header.SessionId = 0x0123456789ABCDEFull;
  header.Key = -2;
  header.Seq = 7;
  header.Timestamp = 1234567890123;
  return header;
}

class UdpWireTest : public ::testing::Test {
 protected:
  // Must stay declared before key_, which is built from it, because members are initialised in
  // declaration order. The raw bytes are kept because ReferenceTag takes them instead of a
  // DataPlaneKey.
  std::array<std::uint8_t, 32> keyBytes_ = SequentialKey();
  DataPlaneKey key_{keyBytes_};

  // Returns a datagram that is already sealed with key_. The size must lie in 44 to 1472, or Write
  // throws and the calling test fails.
  std::vector<std::uint8_t> Datagram(std::size_t size, UdpHeader header = SampleHeader()) {
    std::vector<std::uint8_t> datagram(size);
    UdpWire::Write(datagram, header, key_);
    return datagram;
  }
};

TEST_F(UdpWireTest, WritesTheKnownDatagram) {
  // The 0xEE fill makes the zero check on the padding meaningful: Write has to clear those bytes
  // itself.
  std::vector<std::uint8_t> datagram(64, 0xEE);
  UdpWire::Write(datagram, SampleHeader(), key_);
  EXPECT_EQ(ToHex(datagram), ToHex(FromHex(kEchoRequest64)));

  // Padding 28-47 zero, tag at 48-63, and the tag agrees with OpenSSL's one-shot HMAC.
  EXPECT_TRUE(std::all_of(datagram.begin() + 28, datagram.begin() + 48, [](auto b) { return b == 0; }));
  // The tag takes the last 16 bytes, so in a 64-byte datagram it covers the first 64 - 16 = 48.
  const auto expected = ReferenceTag(keyBytes_, std::span(datagram).first(48));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), datagram.begin() + 48));

  EXPECT_TRUE(UdpWire::Verify(datagram, key_));
  UdpHeader header;
  ASSERT_TRUE(UdpWire::TryParse(datagram, header));
  EXPECT_EQ(header.Type, 1);
  EXPECT_EQ(header.SessionId, 0x0123456789ABCDEFull);
  EXPECT_EQ(header.Key, -2);
  EXPECT_EQ(header.Seq, 7u);
  EXPECT_EQ(header.Timestamp, 1234567890123);
}

TEST_F(UdpWireTest, ExtremeFieldValuesRoundTrip) {
  // Each integer sits at an end of its range, so a lost sign or a narrowed field would change the
  // value read back.
  UdpHeader in;
  in.Type = UdpWire::TypeTrain;
  in.SessionId = UINT64_MAX;
  in.Key = INT32_MIN;
  in.Seq = UINT32_MAX;
  in.Timestamp = INT64_MIN;
  const auto datagram = Datagram(UdpWire::MaxSize, in);
  UdpHeader out;
  ASSERT_TRUE(UdpWire::TryParse(datagram, out));
  EXPECT_EQ(out.Type, in.Type);
  EXPECT_EQ(out.SessionId, in.SessionId);
  EXPECT_EQ(out.Key, in.Key);
  EXPECT_EQ(out.Seq, in.Seq);
  EXPECT_EQ(out.Timestamp, in.Timestamp);
  EXPECT_TRUE(UdpWire::Verify(datagram, key_));
  const auto expected = ReferenceTag(keyBytes_, std::span(datagram).first(UdpWire::MaxSize - 16));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), datagram.end() - 16));
}

TEST_F(UdpWireTest, TryParseChecksSizeMagicVersionAndType) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t offset;  // byte to overwrite, or SIZE_MAX
    std::uint8_t value;
    bool accepted;
  };
  // The smallest size is the 28-byte head plus the 16-byte tag, 44 in all. The valid head starts
  // 4e 4d 01 01, so each row with an offset replaces one of those four bytes and leaves the rest
  // valid.
  const Case cases[] = {
      {"43 bytes", 43, SIZE_MAX, 0, false},
      {"44 bytes", 44, SIZE_MAX, 0, true},
      {"1472 bytes", 1472, SIZE_MAX, 0, true},
      {"1473 bytes", 1473, SIZE_MAX, 0, false},
      {"type 0", 64, 3, 0, false},
      {"type 1", 64, 3, 1, true},
      {"type 2", 64, 3, 2, true},
      {"type 3", 64, 3, 3, true},
      {"type 4", 64, 3, 4, false},
      {"version 0", 64, 2, 0, false},
      {"version 2", 64, 2, 2, false},
      {"magic low byte", 64, 0, 0x4D, false},
      {"magic high byte", 64, 1, 0x4E, false},
  };
  for (const auto& c : cases) {
    // The head is laid down by hand so that sizes Write refuses can be tried too.
    std::vector<std::uint8_t> bytes(c.size);
    // Only the 28 head bytes are copied and the rest stays zero, tag included. The accepted rows
    // therefore also show that TryParse does not look at the tag.
    const auto valid = Datagram(64);
    std::copy(valid.begin(), valid.begin() + 28, bytes.begin());
    if (c.offset != SIZE_MAX) bytes[c.offset] = c.value;
    UdpHeader header;
    // Non-zero values go in first, so the zeros expected after a refusal prove that TryParse
    // resets the header and does not just leave it alone.
    header.Type = 9;
    header.SessionId = 9;
    header.Key = 9;
    header.Seq = 9;
    header.Timestamp = 9;
    EXPECT_EQ(UdpWire::TryParse(bytes, header), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(header.Type, 0) << c.name;
      EXPECT_EQ(header.SessionId, 0u) << c.name;
      EXPECT_EQ(header.Key, 0) << c.name;
      EXPECT_EQ(header.Seq, 0u) << c.name;
      EXPECT_EQ(header.Timestamp, 0) << c.name;
    }
  }
}

TEST_F(UdpWireTest, AnyFlippedByteFailsVerifyButNotParse) {
  const auto original = Datagram(64);
  // Covers the head, the padding and the tag itself. Flips in the padding, bytes 28-47, still
  // parse, so only Verify notices them.
  for (std::size_t i = 0; i < original.size(); ++i) {
    auto damaged = original;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(UdpWire::Verify(damaged, key_)) << "byte " << i;
    UdpHeader header;
    // Bytes 0-3 are magic, version and type: a flip there is a parse failure.
    if (i >= 4) {
      EXPECT_TRUE(UdpWire::TryParse(damaged, header)) << "byte " << i;
    }
  }
}

TEST_F(UdpWireTest, VerifyRefusesShortDatagramsAndOtherKeys) {
  // A 43-byte buffer with a correct tag over its first 27 bytes is still refused.
  std::vector<std::uint8_t> shortOne(43, 0x11);
  // Seal accepts this size although Write would not. The tag is right, so the refusal below can
  // only come from the length.
  UdpWire::Seal(shortOne, key_);
  EXPECT_FALSE(UdpWire::Verify(shortOne, key_));
  EXPECT_FALSE(UdpWire::Verify({}, key_));

  const auto datagram = Datagram(200);
  const DataPlaneKey otherKey(SequentialKey(1));
  EXPECT_FALSE(UdpWire::Verify(datagram, otherKey));
  // The right key still passes, so the refusal above was due to the key and not to the datagram.
  EXPECT_TRUE(UdpWire::Verify(datagram, key_));
}

TEST_F(UdpWireTest, SealCoversAllButTheLastSixteenBytes) {
  // With exactly 16 bytes nothing is left to cover, so the result is the tag of an empty message
  // and the old 0xAA content has no effect.
  std::vector<std::uint8_t> sixteen(16, 0xAA);
  UdpWire::Seal(sixteen, key_);
  EXPECT_EQ(sixteen, ReferenceTag(keyBytes_, {}));

  // One byte too few to hold a tag.
  std::vector<std::uint8_t> fifteen(15);
  EXPECT_THROW(UdpWire::Seal(fifteen, key_), dravin::ArgumentException);

  // Re-sealing a changed datagram (as an echo reply does) makes it verify again.
  auto reply = Datagram(100);
  reply[3] = UdpWire::TypeEchoReply;
  EXPECT_FALSE(UdpWire::Verify(reply, key_));
  UdpWire::Seal(reply, key_);
  EXPECT_TRUE(UdpWire::Verify(reply, key_));
}

TEST_F(UdpWireTest, WriteRefusesSizesOutsideTheDatagramRange) {
  for (std::size_t size : {std::size_t{0}, std::size_t{43}, std::size_t{1473}}) {
    std::vector<std::uint8_t> buffer(size, 0xEE);
    try {
      UdpWire::Write(buffer, SampleHeader(), key_);
      ADD_FAILURE() << size << " bytes accepted";
    } catch (const dravin::ArgumentOutOfRangeException& e) {
      EXPECT_STREQ(e.what(), "destination: packet size must be between 44 and 1472 bytes");
    }
    // The size has to be checked before the first byte is written, so a refused buffer keeps its
    // content.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0xEE; })) << size;
  }
}

}  // namespace
}  // namespace varnel
