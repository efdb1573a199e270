#include "dravin/identity/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dravin/core/hex.hpp"

namespace dravin {
namespace {

// The knock, link and session tests compute their expected values with
// these same helpers, so only published vectors can show that the helpers
// themselves are right.

std::vector<std::uint8_t> FromHex(const std::string& hex) { return Hex::Decode(hex).value(); }

TEST(CryptoTest, HkdfSha256MatchesTheRfcVectors) {
  struct Case {
    const char* label;
    std::string ikm;
    std::string salt;
    std::string info;
    std::size_t length;
    std::string okm;
  };
  const Case cases[] = {
      {"RFC 5869 A.1, basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"RFC 5869 A.3, no salt and no info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SecretBytes okm = Crypto::HkdfSha256(FromHex(c.ikm), FromHex(c.salt), FromHex(c.info), c.length);
    EXPECT_EQ(Hex::Encode(okm.View()), c.okm);
  }
}

TEST(CryptoTest, HmacSha256MatchesRfc4231) {
  // Test case 2: a key shorter than the block, ASCII key and data.
  const auto mac = Crypto::HmacSha256(Crypto::AsBytes("Jefe"), Crypto::AsBytes("what do ya want for nothing?"));
  EXPECT_EQ(Hex::Encode(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace dravin
