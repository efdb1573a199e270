/*
 * Fixes the behaviour of the text ids (TaskId, ProbeId, TestId) and of the binary ChunkId, both
 * directly and through JSON. Text ids keep "no text" apart from empty text and are otherwise
 * compared exactly. ChunkId accepts several spellings but writes a single one, and new ids carry
 * the time in front so that they sort by creation time. The tests for new ids use a settable clock
 * to know the time digits beforehand.
 */
#include "varnel/protocol/identifiers.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_mapping.hpp"

namespace varnel {
namespace {

// A clock whose UTC time changes only through Set, so the time digits of an id can be predicted.
// The monotonic time stays at its default value.
class FixedTime final : public dravin::TimeProvider {
 public:
  explicit FixedTime(std::int64_t utcMs) : utcMs_(utcMs) {}
  void Set(std::int64_t utcMs) { utcMs_ = utcMs; }
  UtcTime UtcNow() const override { return UtcTime(std::chrono::milliseconds(utcMs_)); }
  MonoTime MonotonicNow() const override { return MonoTime(); }

 private:
  std::int64_t utcMs_;
};

TEST(TextIdTest, WithoutTextDiffersFromEmptyTextAndComparesExactly) {
  EXPECT_NE(TaskId(), TaskId(""));
  EXPECT_EQ(TaskId(), TaskId());
  EXPECT_EQ(TaskId("a"), TaskId("a"));
  EXPECT_NE(TaskId("Line-1"), TaskId("line-1"));
  // Zero is the fixed hash of an id without text. For ids with text only the general rule is
  // checked, that equal ids hash alike.
  EXPECT_EQ(std::hash<TaskId>{}(TaskId()), 0u);
  EXPECT_EQ(std::hash<TaskId>{}(TaskId("x")), std::hash<TaskId>{}(TaskId("x")));
  EXPECT_FALSE(ProbeId().Text().has_value());
  EXPECT_EQ(ProbeId("").Text(), std::optional<std::string>(""));
}

TEST(TextIdTest, Json) {
  using dravin::json::Read;
  using dravin::json::Write;
  EXPECT_EQ(Write(ProbeId()), "null");
  EXPECT_EQ(Write(ProbeId("")), "\"\"");
  EXPECT_EQ(Write(TestId("t\u00e9st")), "\"t\\u00E9st\"");
  EXPECT_EQ(Read<TestId>("\"\""), TestId(""));
  EXPECT_EQ(Read<TaskId>("\"A\""), TaskId("A"));
  // Null has its own exact message. The values of other wrong types further down must also throw
  // JsonException, but with a different text.
  try {
    (void)Read<TaskId>("null");
    FAIL() << "null read as an id";
  } catch (const dravin::JsonException& e) {
    EXPECT_STREQ(e.what(), "id must be a string");
  }
  // As object keys, identifiers are their texts.
  using Map = dravin::json::OrderedMap<TaskId, int>;
  const Map map = Read<Map>(R"({"b":1,"":2,"a":3})");
  ASSERT_EQ(map.size(), 3u);
  // The map keeps the order of the input: the empty key stays second, where sorting would have put
  // it first.
  EXPECT_EQ(map[1].first, TaskId(""));
  EXPECT_EQ(Write(map), R"({"b":1,"":2,"a":3})");

  for (const char* bad : {"5", "true", "{}", "[]"}) {
    try {
      (void)Read<TaskId>(bad);
      FAIL() << bad << " read as an id";
    } catch (const dravin::JsonException& e) {
      EXPECT_STRNE(e.what(), "id must be a string") << bad;
    }
  }
}

TEST(ChunkIdTest, DefaultIsAllZero) {
  EXPECT_EQ(ChunkId().ToString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(dravin::json::Write(ChunkId()), "\"00000000-0000-0000-0000-000000000000\"");
  EXPECT_EQ(ChunkId().Bytes(), ChunkId::ByteArray{});
}

TEST(ChunkIdTest, AcceptedTextForms) {
  const ChunkId expected = ChunkId::Parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  // The bytes follow the order of the text, so the first group 0190a1b2 is 01 90 a1 b2, with no
  // swapping within a group.
  const ChunkId::ByteArray bytes = {0x01, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0x7e, 0x5f,
                                    0x8a, 0x6b, 0x7c, 0x8d, 0x9e, 0x0f, 0x1a, 0x2b};
  EXPECT_EQ(expected.Bytes(), bytes);
  EXPECT_EQ(ChunkId::FromBytes(bytes), expected);
  // Mixed case, missing hyphens, braces or parentheses around the hyphenated form and white space
  // at the ends all lead to the same id, and ToString brings each back to lower case with hyphens.
  const char* accepted[] = {
      "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b",   "0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B",
      "0190a1B2-c3D4-7e5F-8a6b-7C8d9e0f1A2b",   "0190a1b2c3d47e5f8a6b7c8d9e0f1a2b",
      "{0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B}", "(0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b)",
      "  0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b\t\n", " {0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b} ",
  };
  for (const char* text : accepted) {
    EXPECT_EQ(ChunkId::Parse(text), expected) << text;
    EXPECT_EQ(ChunkId::Parse(text).ToString(), "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b") << text;
  }
  EXPECT_EQ(dravin::json::Read<ChunkId>("\"{0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B}\""), expected);
  EXPECT_EQ(dravin::json::Write(expected), "\"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b\"");

  const char* refused[] = {
      "",
      "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2",     // one digit short
      "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2bc",   // one digit long
      "0190a1b2c3d4-7e5f-8a6b-7c8d9e0f1a2b0",    // hyphen moved
      "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2g",    // not a digit
      "{0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b)",  // mismatched brackets
      "{0190a1b2c3d47e5f8a6b7c8d9e0f1a2b}",      // braces need hyphens
      "[0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b]",
      "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f 1a2",
  };
  // TryParse reports a refusal as an empty optional and Parse as a FormatException; the two must
  // agree on each text.
  for (const char* text : refused) {
    EXPECT_FALSE(ChunkId::TryParse(text).has_value()) << text;
    EXPECT_THROW((void)ChunkId::Parse(text), dravin::FormatException) << text;
  }
  // In JSON a text that is no UUID fails to read, and so does null.
  EXPECT_THROW((void)dravin::json::Read<ChunkId>("\"not a uuid\""), dravin::JsonException);
  EXPECT_THROW((void)dravin::json::Read<ChunkId>("null"), dravin::JsonException);
  // Too few bytes are refused, not padded with zeros.
  EXPECT_THROW((void)ChunkId::FromBytes(std::vector<std::uint8_t>(15)), dravin::ArgumentException);
}

TEST(ChunkIdTest, NewIsVersion7WithTheTimeInFront) {
  const std::int64_t ms = 0x0190A1B2C3D4;  // 2024-07
  FixedTime time(ms);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const ChunkId id = ChunkId::New(time);
    const std::string text = id.ToString();
    ASSERT_EQ(text.size(), 36u);
    // Joins the first group of 8 digits with the 4 of the second, stepping over the hyphen at
    // index 8. These 12 hex digits are the 48-bit millisecond time, highest byte first.
    EXPECT_EQ(text.substr(0, 8) + text.substr(9, 4), "0190a1b2c3d4");
    EXPECT_EQ(text[14], '7');  // position 15 counting from 1
    // The variant bits are binary 10, which leaves 8, 9, a or b for this digit. The check on byte
    // 8 below sees the same two bits as the value 2.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(id.Bytes()[6] >> 4, 7);
    EXPECT_EQ(id.Bytes()[8] >> 6, 2);
    seen.insert(text);
  }
  // 74 random bits: any repeat means the random part is not random.
  EXPECT_EQ(seen.size(), 200u);

  // Later milliseconds sort after earlier ones, as bytes and as text.
  const ChunkId earlier = ChunkId::New(time);
  // One millisecond turns the time digits from ...c3d4 into ...c3d5. They come before the random
  // bits, so those cannot affect the order.
  time.Set(ms + 1);
  const ChunkId later = ChunkId::New(time);
  EXPECT_LT(earlier, later);
  EXPECT_LT(earlier.ToString(), later.ToString());
}

TEST(ChunkIdTest, NewStampsTheEpochAndEarlierAsZero) {
  FixedTime time(0);
  EXPECT_EQ(ChunkId::New(time).ToString().substr(0, 13), "00000000-0000");
  // A time before the epoch is clamped to zero. Cut down to 48 bits, -5 would read ffffffff-fffb
  // and sort after ids with real times.
  time.Set(-5);
  EXPECT_EQ(ChunkId::New(time).ToString().substr(0, 13), "00000000-0000");
  time.Set(0x7FFFFFFFFF);  // the top byte of the 48 bits stays in front
  EXPECT_EQ(ChunkId::New(time).ToString().substr(0, 13), "007fffff-ffff");
}

}  // namespace
}  // namespace varnel
