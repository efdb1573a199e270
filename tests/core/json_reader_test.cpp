/*
 * Tests the strict JSON parser that turns text or bytes into a Boost JSON value or throws. Tables
 * of accepted and refused documents mark its limits: no comments or trailing commas, valid UTF-8
 * only, and at most 64 nested containers. Further tests cover duplicate names, the kind chosen for
 * each number, exact reading of doubles and the memory budget. Small helpers build the nested
 * documents, so that the same shapes can be tried on both sides of the depth limit.
 */
#include "dravin/core/json/json_reader.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"

namespace dravin::json {
namespace {

// NestedArrays(2) gives [[]]. The innermost array is empty but still counts as a level.
std::string NestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// NestedObjects(2) gives {"a":{"a":1}}; the scalar in the middle adds no level.
std::string NestedObjects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// Objects and arrays alternating, so that both kinds count towards the depth.
std::string NestedMixed(int depth) {
  // The closing marks are put in front of the earlier ones, so they come out in reverse order:
  // depth 3 gives {"k":[{"k":0}]}.
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += "{\"k\":";
      close = "}" + close;
    } else {
      open += "[";
      close = "]" + close;
    }
  }
  return open + "0" + close;
}

TEST(JsonReaderTest, AcceptsStrictDocuments) {
  struct Case {
    const char* label;
    std::string text;
    std::string compact;  // Boost's serialization of the result
  };
  const Case cases[] = {
      {"blanks around", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n ", "{\"a\":[1,2]}"},
      {"64 nested arrays", NestedArrays(64), NestedArrays(64)},
      {"64 nested objects", NestedObjects(64), NestedObjects(64)},
      {"64 nested, mixed", NestedMixed(64), NestedMixed(64)},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\""},
      {"raw UTF-8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"scalar document", "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(boost::json::serialize(Parse(c.text)), c.compact);
  }
}

TEST(JsonReaderTest, RefusesWhatTheStrictRulesForbid) {
  struct Case {
    const char* label;
    std::string text;
  };
  // The encoding rows fail for different reasons: C0 AF spells a slash in two bytes where one is
  // enough, ED A0 80 encodes a surrogate, and E2 82 stops before its third byte. Names are checked
  // as well as values.
  const Case cases[] = {
      {"line comment", "{\"a\":1 // note\n}"},
      {"block comment", "/* note */ {\"a\":1}"},
      {"trailing comma in array", "[1,2,]"},
      {"trailing comma in object", "{\"a\":1,}"},
      {"65 nested arrays", NestedArrays(65)},
      {"65 nested objects", NestedObjects(65)},
      {"65 nested, mixed", NestedMixed(65)},
      {"invalid byte", "\"\xff\""},
      {"overlong encoding", "\"\xc0\xaf\""},
      {"encoded surrogate", "\"\xed\xa0\x80\""},
      {"truncated sequence", "\"\xe2\x82\""},
      {"invalid UTF-8 in a name", "{\"\xfe\":1}"},
      {"lone high surrogate escape", R"("\ud800")"},
      {"lone low surrogate escape", R"("\udc00")"},
      {"byte-order mark", "\xef\xbb\xbf{}"},
      {"empty", ""},
      {"blanks only", "  \n "},
      {"two documents", "1 2"},
      {"single quotes", "{'a':1}"},
      {"unquoted name", "{a:1}"},
      {"NaN literal", "NaN"},
      {"Infinity literal", "[Infinity]"},
      {"leading zero", "01"},
      {"raw control character", "\"a\x01\""},
      {"unterminated", "{\"a\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Syntax, depth and encoding failures all arrive as the same exception type, so callers need
    // one handler.
    EXPECT_THROW(Parse(c.text), JsonException);
  }
}

TEST(JsonReaderTest, ErrorNamesTheOffset) {
  try {
    Parse("[1,2,]");
    FAIL() << "no error";
  } catch (const JsonException& e) {
    // Counted from 0, offset 5 is the closing bracket, where a value had to follow the comma.
    EXPECT_NE(std::string(e.what()).find("at offset 5"), std::string::npos) << e.what();
  }
}

TEST(JsonReaderTest, LaterDuplicateWins) {
  const auto value = Parse(R"({"a":1,"b":{"x":1,"x":[2]},"a":"last"})");
  const auto& object = value.as_object();
  // Three members were given but "a" twice, so two remain. The later value may be of another type:
  // the number 1 gives way to a string.
  EXPECT_EQ(object.size(), 2u);
  EXPECT_EQ(object.at("a").as_string(), "last");
  EXPECT_EQ(boost::json::serialize(object.at("b")), R"({"x":[2]})");
}

TEST(JsonReaderTest, NumberKinds) {
  // Integer literals stay integers (so that integer members can tell them
  // from 10.0 and 1e2); everything else is a double.
  EXPECT_TRUE(Parse("10").is_int64());
  // The smallest 64-bit signed value and the largest unsigned one stay exact. One more than the
  // latter, 18446744073709551616, fits neither and becomes a double.
  EXPECT_TRUE(Parse("-9223372036854775808").is_int64());
  EXPECT_TRUE(Parse("18446744073709551615").is_uint64());
  EXPECT_TRUE(Parse("18446744073709551616").is_double());
  EXPECT_TRUE(Parse("10.0").is_double());
  EXPECT_TRUE(Parse("1e2").is_double());
  // Overflow is no parse error but gives infinity, with its sign kept; the mapping of number
  // members is what refuses it. The second literal lies just above the largest double, about
  // 1.7976931348623157e308.
  EXPECT_TRUE(std::isinf(Parse("1e400").as_double()));
  EXPECT_TRUE(std::isinf(Parse("1.7976931348623159e308").as_double()));
  EXPECT_TRUE(std::isinf(Parse("-1e400").as_double()));
  // Too small a number becomes zero, while 5e-324 is still held as the smallest subnormal.
  EXPECT_EQ(Parse("1e-400").as_double(), 0.0);
  EXPECT_EQ(Parse("5e-324").as_double(), std::numeric_limits<double>::denorm_min());
  EXPECT_TRUE(std::signbit(Parse("-0.0").as_double()));
}

// Every finite double, written in its shortest form, reads back to itself
// (also inside containers and with exponents in either case).
TEST(JsonReaderTest, DoublesReadBackExactly) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // Random bits can also form an infinity or a NaN, for which JSON has no literal.
    if (!std::isfinite(value)) continue;
    char buffer[40];
    // Without a precision, to_chars writes the shortest digits that read back to the same double.
    // The scientific form always has an exponent, so even a whole number is parsed as a double. No
    // terminating null is written, so the string is built from the returned end.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string text(buffer, end);
    if (i % 2 == 0) {
      for (char& ch : text) {
        if (ch == 'e') ch = 'E';
      }
    }
    const auto parsed = Parse("[" + text + "]");
    ASSERT_EQ(parsed.as_array().at(0).as_double(), value) << text;
  }
}

TEST(JsonReaderTest, BytesOverloadParsesTheSame) {
  const std::string text = R"({"a":[1,"\u00e9"]})";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(Parse(bytes), Parse(text));
  // C3 announces a two-byte character, but the closing quote is not a continuation byte, so the
  // bytes overload must check UTF-8 too.
  const std::vector<std::uint8_t> invalid{'"', 0xC3, '"'};
  EXPECT_THROW(Parse(invalid), JsonException);
}

TEST(JsonReaderTest, MemoryBudgetRefusesTheParseNotTheValue) {
  // Starts with two characters and grows by two until it has 100000, which makes exactly 50000
  // numbers.
  std::string numbers = "[0";
  while (numbers.size() < 100000) numbers += ",0";
  numbers += "]";
  // 50 000 numbers take about 800 KB as values.
  EXPECT_THROW(Parse(numbers, 64 * 1024), JsonException);
  // With enough room the budget leaves no mark on the result, which equals the one parsed without
  // a budget argument.
  const boost::json::value parsed = Parse(numbers, 8 * 1024 * 1024);
  EXPECT_EQ(parsed, Parse(numbers));
  // The value outlives the parse, and grows past the budget as any other.
  boost::json::value copy = parsed;
  for (int i = 0; i < 200000; ++i) copy.as_array().emplace_back(i);
  // 50000 parsed elements plus the 200000 added ones.
  EXPECT_EQ(copy.as_array().size(), 250000u);
  // A small document fits even a budget of 4096 bytes.
  EXPECT_EQ(Parse(R"({"a":"b"})", 4096), Parse(R"({"a":"b"})"));
}

}  // namespace
}  // namespace dravin::json
