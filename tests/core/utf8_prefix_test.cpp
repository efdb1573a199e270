#include "dravin/core/utf8_prefix.hpp"

#include <gtest/gtest.h>

namespace dravin {
namespace {

TEST(Utf8PrefixTest, CutsBeforeACharacterThatWouldNotFitWhole) {
  const struct {
    std::string_view Text;
    std::size_t Max;
    std::string_view Expected;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},                  // a two-byte character cut after its lead byte
      {"a\xE2\x82\xAC" "b", 3, "a"},            // a three-byte character cut in its middle
      {"a\xE2\x82\xAC" "b", 4, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 2, ""},
      {"\x80\x80\x80\x80", 2, ""},              // continuation bytes alone leave nothing
      {"ab\xFF\xFE", 3, "ab\xFF"},              // bytes that are not UTF-8 are not judged
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Text));
    EXPECT_EQ(Utf8Prefix(c.Text, c.Max), c.Expected);
  }
}

}  // namespace
}  // namespace dravin
