#include "dravin/core/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_reader.hpp"

namespace dravin::json {
namespace {

std::string DoubleText(double value) {
  std::string out;
  JsonWriter::AppendDouble(out, value);
  return out;
}

std::string StringText(std::string_view text) {
  std::string out;
  JsonWriter::AppendString(out, text);
  return out;
}

TEST(JsonWriterTest, NumberForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {10.0, "10"},
      {0.0, "0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e6, "1000000"},
      {123456.75, "123456.75"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoubleText(c.value), c.text);
  }
}

TEST(JsonWriterTest, NonFiniteNumbersAreRefused) {
  for (double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
    std::string out = "[";
    JsonWriter writer(out);
    EXPECT_THROW(writer.Double(value), JsonException);
    EXPECT_THROW(writer.Value(boost::json::value(value)), JsonException);
    EXPECT_THROW(JsonWriter::AppendDouble(out, value), JsonException);
    EXPECT_EQ(out, "[");
  }
}

// Whatever the magnitude, the written text reads back to the same double.
TEST(JsonWriterTest, DoublesRoundTrip) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> moderate(-1e7, 1e7);
  for (int i = 0; i < 20000; ++i) {
    double value;
    if (i < 2) {
      value = i == 0 ? -0.0 : 0.0;
    } else if (i % 2 == 0) {
      const std::uint64_t bits = random();
      std::memcpy(&value, &bits, sizeof value);
      if (!std::isfinite(value)) continue;
    } else {
      value = moderate(random);
      if (i % 3 == 0) value = std::round(value);
    }
    const std::string text = DoubleText(value);
    const auto parsed = Parse(text);
    const double back = parsed.is_double()  ? parsed.get_double()
                        : parsed.is_int64() ? static_cast<double>(parsed.get_int64())
                                            : static_cast<double>(parsed.get_uint64());
    // The same 64 bits, not merely an equal value: -0.0 equals +0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
    if (value == std::trunc(value) && std::fabs(value) < 1e21 && !(value == 0 && std::signbit(value))) {
      ASSERT_EQ(text.find_first_of(".e"), std::string::npos) << text;
    }
  }
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    const char* label;
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", "abc XYZ ~!/", R"("abc XYZ ~!/")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001F")"},
      {"delete", "\x7f", R"("\u007F")"},
      {"two-byte", "\xc3\xa9", R"("\u00E9")"},
      {"three-byte", "\xe2\x82\xac", R"("\u20AC")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"astral", "\xf0\x9f\x98\x80", R"("\uD83D\uDE00")"},
      {"highest code point", "\xf4\x8f\xbf\xbf", R"("\uDBFF\uDFFF")"},
      {"mixed", "x\xc3\xa9y\"", R"("x\u00E9y\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string json = StringText(c.text);
    EXPECT_EQ(json, c.json);
    for (char ch : json) {
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << static_cast<int>(ch);
    }
    EXPECT_EQ(Parse(json).as_string(), c.text);
  }
}

TEST(JsonWriterTest, InvalidUtf8IsReplaced) {
  // One U+FFFD per maximal subpart of an ill-formed sequence.
  struct Case {
    const char* label;
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"not a lead byte", "\xff", R"("\uFFFD")"},
      {"lone continuation", "a\x80" "b", R"("a\uFFFDb")"},
      {"overlong '/'", "\xc0\xaf", R"("\uFFFD\uFFFD")"},
      {"overlong, three bytes", "\xe0\x80\xaf", R"("\uFFFD\uFFFD\uFFFD")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\uFFFD\uFFFD\uFFFD")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\uFFFD\uFFFD\uFFFD\uFFFD")"},
      {"truncated", "\xe2\x82", R"("\uFFFD")"},
      {"truncated at the end", "a\xc3", R"("a\uFFFD")"},
      {"bad continuation", "\xc3(", R"("\uFFFD(")"},
      {"truncated before a valid character", "\xe2\x82\xc3\xa9", R"("\uFFFD\u00E9")"},
      {"Latin-1 text", "caf\xe9 cr\xe8me", R"("caf\uFFFD cr\uFFFDme")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(StringText(c.text), c.json);
    std::string keyed;
    JsonWriter writer(keyed);
    writer.BeginObject();
    writer.Key(c.text);
    writer.Int(1);
    writer.EndObject();
    EXPECT_EQ(keyed, "{" + std::string(c.json) + ":1}");
  }
}

TEST(JsonWriterTest, CompactStructure) {
  std::string out;
  JsonWriter writer(out);
  writer.BeginObject();
  writer.Key("a");
  writer.BeginArray();
  writer.Int(-1);
  writer.UInt(std::numeric_limits<std::uint64_t>::max());
  writer.Bool(true);
  writer.Null();
  writer.BeginObject();
  writer.EndObject();
  writer.BeginArray();
  writer.EndArray();
  writer.EndArray();
  writer.Key("b");
  writer.Value(Parse(R"({"x":10.0,"y":[1e2,"\u00e9"],"z":null})"));
  writer.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,18446744073709551615,true,null,{},[]],"b":{"x":10,"y":[100,"\u00E9"],"z":null}})");
}

}  // namespace
}  // namespace dravin::json
