#include "dravin/core/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dravin/core/hex.hpp"

namespace dravin {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Test, RoundTripsEveryTailLength) {
  // RFC 4648 section 10 vectors, in both alphabets.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64::Encode(std::string_view(plain)), encoded);
    EXPECT_EQ(Base64::Decode(encoded), Bytes(plain)) << encoded;
    std::string url(encoded);
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(Base64::EncodeUrl(std::string_view(plain)), url);
    EXPECT_EQ(Base64::DecodeUrl(url), Bytes(plain)) << url;
    EXPECT_EQ(Base64::DecodeUrl(encoded), Bytes(plain)) << "padded " << encoded;
  }
}

TEST(Base64Test, AlphabetsDifferOnlyInTheLastTwoDigits) {
  const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(Base64::Encode(bytes), "+/+/");
  EXPECT_EQ(Base64::EncodeUrl(bytes), "-_-_");
  EXPECT_EQ(Base64::Decode("-_-_"), std::nullopt);
  EXPECT_EQ(Base64::DecodeUrl("+/+/"), std::nullopt);
}

TEST(Base64Test, StandardDecodingIgnoresWhiteSpaceButNothingElse) {
  EXPECT_EQ(Base64::Decode(" Zm9v\r\nYmFy\t"), Bytes("foobar"));
  EXPECT_EQ(Base64::Decode("Zm 8="), Bytes("fo"));
  EXPECT_EQ(Base64::Decode("Zg= ="), Bytes("f"));
  EXPECT_EQ(Base64::Decode(" \n "), Bytes(""));

  const char* invalid[] = {
      "Zg",        // padding is required
      "Zm8",       // likewise
      "Zg=",       // incomplete padding
      "Zg===",     // too much padding
      "Z===",      // a lone digit
      "====",      // padding only
      "Zg==Zg==",  // padding in the middle
      "Zm9v!",     // outside the alphabet
      "Zm9v\v",    // vertical tab is not white space here
  };
  for (const char* text : invalid) EXPECT_EQ(Base64::Decode(text), std::nullopt) << text;
}

TEST(Base64Test, UrlDecodingIsStrict) {
  const char* invalid[] = {
      "Z",      // a lone digit is never a whole byte
      "Zg=",    // padding that does not complete the group
      "Zg===",  // too much padding
      "Zm9v=",  // padding after a complete group
      "Zm 9v",  // no white space
      "Zm9v\n",
      "Z=g=",
  };
  for (const char* text : invalid) EXPECT_EQ(Base64::DecodeUrl(text), std::nullopt) << text;
}

TEST(HexTest, WritesLowerCaseAndReadsEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x9A, 0xFF, 0x10};
  EXPECT_EQ(Hex::Encode(bytes), "009aff10");
  EXPECT_EQ(Hex::Decode("009AFF10"), bytes);
  EXPECT_EQ(Hex::Decode("009aff1"), std::nullopt);
  EXPECT_EQ(Hex::Decode("0g"), std::nullopt);
  EXPECT_EQ(Hex::Decode(""), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace dravin
