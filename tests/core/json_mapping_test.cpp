/*
 * Tests the mapping between JSON text and C++ records, driven by a table of names and member
 * pointers in each record type. Reading parses the text, starts from a record's defaults and
 * overwrites the members it finds; writing walks the same table in order. Sample holds one field
 * for every supported form, so most tests read or write it and then check values, error paths or
 * exact text. The recurring distinction is between a missing member, which keeps its default, and
 * an explicit null, whose effect depends on the field's type.
 */
#include "dravin/core/json/json_mapping.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/node_id.hpp"

namespace dravin::json {
namespace {

// The nonzero default of Count shows whether a record was filled from its defaults or merely
// zeroed.
struct Inner {
  std::int32_t Count = 7;
  std::optional<std::string> Label;

  // Each entry pairs a JSON name with a member pointer. The name is independent of the C++ name,
  // and a field without an entry is neither read nor written.
  static constexpr auto JsonMembers =
      std::make_tuple(Member("count", &Inner::Count), Member("label", &Inner::Label));
};

// One field of every form, each with a default that differs from what the
// tests read into it.
struct Sample {
  bool Flag = false;
  std::int32_t I32 = 1;
  std::uint32_t U32 = 2;
  std::int64_t I64 = 3;
  std::uint64_t U64 = 4;
  double Number = 0.5;
  std::string Text = "default";
  std::optional<std::string> MaybeText;
  // Holds a value by default so that the tests can tell a missing member, which keeps 11, from
  // null, which clears it.
  std::optional<std::int64_t> MaybeInt = 11;
  std::optional<double> MaybeNumber;
  std::optional<bool> MaybeFlag;
  NodeId Id{"n-default"};
  std::optional<NodeId> MaybeId;
  std::vector<std::int32_t> Ints{9};
  std::optional<std::vector<std::string>> MaybeList;
  std::vector<std::optional<std::string>> Texts;
  Inner Nested;
  std::optional<Inner> MaybeNested;
  std::vector<Inner> Records;
  // The plain and the optional JSON value differ on null: this one stores it, while the optional
  // one ends up without a value.
  boost::json::value Any;
  std::optional<boost::json::value> MaybeAny;
  boost::json::object Params;
  // Set by default for the same reason as MaybeInt. The inner braces make one name and value pair,
  // giving {"p":1}.
  std::optional<boost::json::object> MaybeParams = boost::json::object{{"p", 1}};
  // Entries are reached by position and hold a key and a value, so the order of the document can
  // be checked.
  OrderedMap<NodeId, std::int32_t> ById;

  // The order of the rows is the order of writing, which the exact texts in the write tests
  // repeat. Moving or adding a row means changing those texts too.
  static constexpr auto JsonMembers = std::make_tuple(
      Member("flag", &Sample::Flag), Member("i32", &Sample::I32), Member("u32", &Sample::U32),
      Member("i64", &Sample::I64), Member("u64", &Sample::U64), Member("number", &Sample::Number),
      Member("text", &Sample::Text), Member("maybe_text", &Sample::MaybeText),
      Member("maybe_int", &Sample::MaybeInt), Member("maybe_number", &Sample::MaybeNumber),
      Member("maybe_flag", &Sample::MaybeFlag), Member("id", &Sample::Id), Member("maybe_id", &Sample::MaybeId),
      Member("ints", &Sample::Ints), Member("maybe_list", &Sample::MaybeList), Member("texts", &Sample::Texts),
      Member("nested", &Sample::Nested), Member("maybe_nested", &Sample::MaybeNested),
      Member("records", &Sample::Records), Member("any", &Sample::Any), Member("maybe_any", &Sample::MaybeAny),
      Member("params", &Sample::Params), Member("maybe_params", &Sample::MaybeParams),
      Member("by_id", &Sample::ById));
};

// An identifier whose text must have a form, like a UUID-based one.
class CheckedId {
 public:
  // Skips the check in FromText and leaves the id without text, so that a record holding one can
  // be made before it is read.
  CheckedId() = default;
  static CheckedId FromText(std::string text) {
    // The mapping is expected to turn this standard exception into a MappingError, which the
    // identifier test checks for values and for map keys.
    if (text.rfind("id-", 0) != 0) throw std::invalid_argument("not an id: " + text);
    CheckedId id;
    id.text_ = std::move(text);
    return id;
  }
  const std::optional<std::string>& Text() const noexcept { return text_; }

 private:
  std::optional<std::string> text_;
};

struct WithCheckedId {
  CheckedId Id;
  static constexpr auto JsonMembers = std::make_tuple(Member("id", &WithCheckedId::Id));
};

// Reads the text as a Sample and turns the outcome into one comparable string. A mapping error
// gives its bare text and path, as in "integer out of range @.u32", and a syntax error is marked
// with "parse: ". The mapping handler has to stay first, because a MappingError is also caught as
// a JsonException.
std::string MappingFailure(const std::string& text) {
  try {
    (void)Read<Sample>(text);
  } catch (const MappingError& e) {
    return e.Base() + " @" + e.Path();
  } catch (const JsonException& e) {
    return std::string("parse: ") + e.what();
  }
  // Returned when reading succeeds, so that a missing error shows up as a readable mismatch.
  return "no error";
}

TEST(JsonMappingTest, MissingMembersKeepDefaults) {
  // An empty object touches no member, so each default must survive, including the optionals that
  // start with a value.
  const Sample s = Read<Sample>("{}");
  EXPECT_EQ(s.I32, 1);
  EXPECT_EQ(s.Number, 0.5);
  EXPECT_EQ(s.Text, "default");
  EXPECT_EQ(s.MaybeInt, 11);
  EXPECT_EQ(s.Id, NodeId("n-default"));
  EXPECT_EQ(s.Ints, std::vector<std::int32_t>{9});
  EXPECT_EQ(s.Nested.Count, 7);
  ASSERT_TRUE(s.MaybeParams.has_value());
  EXPECT_EQ(s.MaybeParams->at("p"), 1);
}

TEST(JsonMappingTest, ReadsEveryForm) {
  const Sample s = Read<Sample>(R"({
    "flag": true, "i32": -5, "u32": 4294967295, "i64": -9223372036854775808,
    "u64": 18446744073709551615, "number": 10, "text": "t\u00e9", "maybe_text": "m",
    "maybe_int": 0, "maybe_number": 1.25, "maybe_flag": false, "id": "n-1", "maybe_id": "n-2",
    "ints": [1, 2], "maybe_list": ["a"], "texts": ["x", null], "nested": {"count": 3},
    "maybe_nested": {"label": "l"}, "records": [{"count": 1}, {"count": 2, "label": null}],
    "any": [1, {"b": null}], "maybe_any": null, "params": {"rate": 1.5, "n": null},
    "maybe_params": {}, "by_id": {"n-a": 1, "n-b": 2}
  })");
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.I32, -5);
  EXPECT_EQ(s.U32, 4294967295u);
  // The extremes of the 64-bit types would lose digits if they passed through a double, which
  // holds only 53 bits of precision.
  EXPECT_EQ(s.I64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s.U64, std::numeric_limits<std::uint64_t>::max());
  // The document has the integer literal 10, which a double member accepts; the reverse, 10.0 for
  // an integer, is refused.
  EXPECT_EQ(s.Number, 10.0);
  EXPECT_EQ(s.Text, "t\xc3\xa9");
  EXPECT_EQ(s.MaybeText, "m");
  EXPECT_EQ(s.MaybeInt, 0);
  EXPECT_EQ(s.MaybeNumber, 1.25);
  EXPECT_EQ(s.MaybeFlag, false);
  EXPECT_EQ(s.Id, NodeId("n-1"));
  EXPECT_EQ(s.MaybeId, NodeId("n-2"));
  EXPECT_EQ(s.Ints, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(s.MaybeList, std::vector<std::string>{"a"});
  EXPECT_EQ(s.Texts, (std::vector<std::optional<std::string>>{"x", std::nullopt}));
  EXPECT_EQ(s.Nested.Count, 3);
  ASSERT_TRUE(s.MaybeNested.has_value());
  // The document gives only a label, so the count keeps the default of a new Inner.
  EXPECT_EQ(s.MaybeNested->Count, 7);
  EXPECT_EQ(s.MaybeNested->Label, "l");
  ASSERT_EQ(s.Records.size(), 2u);
  EXPECT_EQ(s.Records[1].Count, 2);
  EXPECT_FALSE(s.Records[1].Label.has_value());
  EXPECT_EQ(boost::json::serialize(s.Any), R"([1,{"b":null}])");
  EXPECT_FALSE(s.MaybeAny.has_value());
  // Boost's serializer writes doubles in exponent form, hence 1.5E0. The null inside the object is
  // kept, since free-form parameters are not mapped.
  EXPECT_EQ(boost::json::serialize(s.Params), R"({"rate":1.5E0,"n":null})");
  ASSERT_TRUE(s.MaybeParams.has_value());
  EXPECT_TRUE(s.MaybeParams->empty());
  ASSERT_EQ(s.ById.size(), 2u);
  EXPECT_EQ(s.ById[0].first, NodeId("n-a"));
  EXPECT_EQ(s.ById[1].second, 2);
}

TEST(JsonMappingTest, NumbersAreConvertedStrictly) {
  struct Case {
    const char* member;
    const char* json;
    bool accepted;
  };
  // The form of the literal decides, not just its value: 10.0 and 1e2 are whole numbers but not
  // integers here. Integers past 64 bits arrive from the parser as doubles, so
  // 18446744073709551616 fails for u64. 1e400 arrives as infinity, which the mapping refuses even
  // for a double.
  const Case cases[] = {
      {"i32", "2147483647", true},
      {"i32", "-2147483648", true},
      {"i32", "-0", true},
      {"i32", "2147483648", false},
      {"i32", "-2147483649", false},
      {"i32", "10.0", false},
      {"i32", "1e2", false},
      {"i32", "\"10\"", false},
      {"i32", "true", false},
      {"i32", "null", false},
      {"u32", "4294967295", true},
      {"u32", "4294967296", false},
      {"u32", "-1", false},
      {"i64", "9223372036854775807", true},
      {"i64", "9223372036854775808", false},
      {"i64", "-9223372036854775809", false},
      {"u64", "9223372036854775808", true},
      {"u64", "18446744073709551616", false},
      {"u64", "-1", false},
      {"u64", "1.0", false},
      {"number", "1", true},
      {"number", "-1.5e-3", true},
      {"number", "18446744073709551615", true},
      {"number", "1e308", true},
      {"number", "1e400", false},
      {"number", "-1e400", false},
      {"number", "\"1.5\"", false},
      {"number", "null", false},
      {"maybe_number", "1e400", false},
      {"maybe_int", "2.5", false},
      {"flag", "1", false},
      {"flag", "\"true\"", false},
      {"flag", "null", false},
      {"text", "1", false},
      {"text", "[]", false},
      {"ints", "[1,2.0]", false},
      {"ints", "[1,null]", false},
      {"ints", "{}", false},
  };
  for (const auto& c : cases) {
    // Builds a document with a single member, for example {"i32":2147483648}, so a failure can
    // only come from that member.
    const std::string text = std::string("{\"") + c.member + "\":" + c.json + "}";
    SCOPED_TRACE(text);
    if (c.accepted) {
      EXPECT_NO_THROW((void)Read<Sample>(text));
    } else {
      // Expects the mapping's own error: the texts are valid JSON, and it is the conversion that
      // has to refuse them.
      EXPECT_THROW((void)Read<Sample>(text), MappingError);
    }
  }
  // Acceptance alone does not show that the value is right. This one is 2^63, one more than a
  // signed 64-bit integer can hold.
  EXPECT_EQ(Read<Sample>(R"({"u64":9223372036854775808})").U64, 9223372036854775808ull);
}

TEST(JsonMappingTest, NullForms) {
  // Leaves out the numbers, the flag and the plain id, because null is an error for them.
  const Sample s = Read<Sample>(R"({"text": null, "maybe_text": null, "maybe_int": null, "maybe_id": null,
    "ints": null, "maybe_list": null, "nested": null, "maybe_nested": null, "any": null, "maybe_any": null,
    "params": null, "maybe_params": null, "by_id": null})");
  EXPECT_EQ(s.Text, "");                  // a text reads as empty
  EXPECT_FALSE(s.MaybeText.has_value());  // optionals are cleared
  EXPECT_FALSE(s.MaybeInt.has_value());
  EXPECT_FALSE(s.MaybeId.has_value());
  EXPECT_TRUE(s.Ints.empty());  // lists and maps read as empty
  EXPECT_FALSE(s.MaybeList.has_value());
  EXPECT_EQ(s.Nested.Count, 7);  // a record reads as its defaults
  EXPECT_FALSE(s.MaybeNested.has_value());
  EXPECT_TRUE(s.Any.is_null());  // a JSON value keeps the null
  EXPECT_FALSE(s.MaybeAny.has_value());
  EXPECT_TRUE(s.Params.empty());
  EXPECT_FALSE(s.MaybeParams.has_value());
  EXPECT_TRUE(s.ById.empty());

  // A nested record read from null drops what it held before.
  Sample before;
  before.Nested.Count = 99;
  // This call fills an existing record, unlike Read<Sample>, which starts from a new one. A
  // missing member would leave the 99 in place; null resets the nested record to its defaults.
  JsonTraits<Sample>::Read(Parse(R"({"nested":null})"), before);
  EXPECT_EQ(before.Nested.Count, 7);
}

TEST(JsonMappingTest, Identifiers) {
  // Null has its own message, while other wrong types are named in theirs. The finished "nested"
  // member in the next case must leave no trace in the path.
  EXPECT_EQ(MappingFailure(R"({"id":null})"), "id must be a string @.id");
  EXPECT_EQ(MappingFailure(R"({"nested":{},"id":5})"), "expected a string, got number @.id");
  EXPECT_EQ(MappingFailure(R"({"id":{}})"), "expected a string, got object @.id");
  // An empty text makes a valid id, which is not the same as an id without text.
  EXPECT_EQ(Read<Sample>(R"({"id":""})").Id, NodeId(""));
  EXPECT_EQ(Read<Sample>(R"({"maybe_id":"\u0041"})").MaybeId, NodeId("A"));

  // At the top level the text is the converter's own, nothing added.
  try {
    (void)Read<NodeId>("null");
    FAIL() << "no error";
  } catch (const JsonException& e) {
    EXPECT_STREQ(e.what(), "id must be a string");
  }
  // An id without text is written as null, which a plain NodeId refuses to read, as shown just
  // above.
  EXPECT_EQ(Write(NodeId()), "null");
  EXPECT_EQ(Write(NodeId("n\xc3\xa9")), R"("n\u00E9")");
  EXPECT_EQ(Read<NodeId>(R"("abc")"), NodeId("abc"));

  // A text that does not make the identifier fails the mapping, map keys too.
  EXPECT_EQ(Read<WithCheckedId>(R"({"id":"id-1"})").Id.Text(), "id-1");
  EXPECT_THROW((void)Read<WithCheckedId>(R"({"id":"x"})"), MappingError);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_THROW((void)(Read<OrderedMap<CheckedId, int>>(R"({"x":1})")), MappingError);
  EXPECT_EQ((Read<OrderedMap<CheckedId, int>>(R"({"id-7":1})")[0].first.Text()), "id-7");

  std::string out;
  // The writer appends to the string it was given, so the text is compared only after the object
  // has been closed.
  JsonWriter writer(out);
  writer.BeginObject();
  StringIdJsonConverter<NodeId>::WriteAsPropertyName(writer, NodeId("k"));
  writer.Int(1);
  writer.EndObject();
  EXPECT_EQ(out, R"({"k":1})");
}

TEST(JsonMappingTest, MemberMatching) {
  // Unknown members are skipped whatever they hold; names match exactly;
  // a later duplicate wins and replaces a list rather than extending it.
  const Sample s = Read<Sample>(R"({
    "unknown": {"deep": [1, {"x": [null, true, "s"]}], "i32": 99},
    "I32": 50, "i32 ": 51, "Nested": {"count": 1},
    "ints": [1, 2, 3], "i32": 5, "ints": [4], "i32": 6,
    "extra": 1e400
  })");
  // Of the two exact matches, 5 and then 6, the later one wins. "I32", "i32 " with its trailing
  // blank and the i32 deep inside the unknown member do not count.
  EXPECT_EQ(s.I32, 6);
  EXPECT_EQ(s.Ints, std::vector<std::int32_t>{4});
  // "Nested" differs in case from the table's name, so its count of 1 is ignored.
  EXPECT_EQ(s.Nested.Count, 7);

  // Only objects make records.
  for (const char* text : {"[]", "1", "\"x\"", "true"}) {
    EXPECT_THROW((void)Read<Sample>(text), MappingError) << text;
  }
}

TEST(JsonMappingTest, ErrorsNameThePath) {
  // A path grows by .name for a member or a map key and by [index] for a list element, counted
  // from 0, so records[1] is the second record.
  EXPECT_EQ(MappingFailure(R"({"nested":{"count":"1"}})"), "expected an integer, got string @.nested.count");
  EXPECT_EQ(MappingFailure(R"({"records":[{},{"label":5}]})"), "expected a string, got number @.records[1].label");
  EXPECT_EQ(MappingFailure(R"({"by_id":{"n-a":1.5}})"),
            "expected an integer, got a number with a fraction or exponent, or beyond 64 bits @.by_id.n-a");
  EXPECT_EQ(MappingFailure(R"({"u32":-1})"), "integer out of range @.u32");
  // The offset counts from 0 and points at the closing brace, which cannot follow the comma at
  // offset 8.
  EXPECT_EQ(MappingFailure(R"({"i32":1,})"), "parse: syntax error at offset 9");
  try {
    (void)Read<Sample>(R"({"maybe_nested":{"count":true}})");
    ADD_FAILURE() << "no error";
  } catch (const JsonException& e) {
    // The full message joins the text and the path and puts $ for the root in front.
    EXPECT_STREQ(e.what(), "expected an integer, got boolean (at $.maybe_nested.count)");
  }
}

TEST(JsonMappingTest, WritesInTableOrderWithEitherNullPolicy) {
  Sample s;
  s.Number = 10.0;
  s.Text = "\xc3\xa9";
  // These optionals start with values and must be cleared, or the default policy would write them.
  s.MaybeInt.reset();
  s.Id = NodeId();
  s.Texts = {"a", std::nullopt};
  s.Any = boost::json::value(nullptr);
  s.MaybeParams.reset();
  s.ById = {{NodeId("n-1"), 5}};
  // Only empty optional members are left out, and in nested records too, which is why "nested" has
  // no label. The plain id and the JSON value still appear as null, and so does the empty element
  // in "texts", because dropping it would shift the list.
  const std::string always =
      R"({"flag":false,"i32":1,"u32":2,"i64":3,"u64":4,"number":10,"text":"\u00E9",)"
      R"("id":null,"ints":[9],"texts":["a",null],"nested":{"count":7},"records":[],"any":null,)"
      R"("params":{},"by_id":{"n-1":5}})";
  // Without a second argument, empty optionals are omitted; Nulls::Write below puts each of them
  // back as null.
  EXPECT_EQ(Write(s), always);
  EXPECT_EQ(Write(s, Nulls::Write),
            R"({"flag":false,"i32":1,"u32":2,"i64":3,"u64":4,"number":10,"text":"\u00E9","maybe_text":null,)"
            R"("maybe_int":null,"maybe_number":null,"maybe_flag":null,"id":null,"maybe_id":null,"ints":[9],)"
            R"("maybe_list":null,"texts":["a",null],"nested":{"count":7,"label":null},"maybe_nested":null,)"
            R"("records":[],"any":null,"maybe_any":null,"params":{},"maybe_params":null,"by_id":{"n-1":5}})");

  // What counts is whether the optional holds something, not what it holds. An empty text, 0,
  // false, an empty list and even an id or JSON value that comes out as null are all written.
  // MaybeNumber is still empty and stays out.
  s.MaybeText = "";
  s.MaybeInt = 0;
  s.MaybeFlag = false;
  s.MaybeId = NodeId();
  s.MaybeList = std::vector<std::string>{};
  s.MaybeNested = Inner{};
  s.MaybeAny = boost::json::value(nullptr);
  EXPECT_EQ(Write(s),
            R"({"flag":false,"i32":1,"u32":2,"i64":3,"u64":4,"number":10,"text":"\u00E9","maybe_text":"",)"
            R"("maybe_int":0,"maybe_flag":false,"id":null,"maybe_id":null,"ints":[9],"maybe_list":[],)"
            R"("texts":["a",null],"nested":{"count":7},"maybe_nested":{"count":7},"records":[],"any":null,)"
            R"("maybe_any":null,"params":{},"by_id":{"n-1":5}})");

  // At the top level and inside a list there is no member to leave out, so an empty optional
  // becomes null even under the default policy.
  EXPECT_EQ(Write(std::optional<Inner>{}), "null");
  EXPECT_EQ(Write(std::vector<std::optional<Inner>>{Inner{}, std::nullopt}), R"([{"count":7},null])");
}

TEST(JsonMappingTest, WriteRefusesWhatCannotBeWritten) {
  Sample s;
  // JSON has no literal for infinity, so writing throws instead of producing a text that no strict
  // reader accepts.
  s.Number = std::numeric_limits<double>::infinity();
  EXPECT_THROW((void)Write(s), JsonException);
}

// One odd text from the host must not make a whole record unwritable.
TEST(JsonMappingTest, InvalidUtf8IsWrittenWithReplacementCharacters) {
  const std::string latin1 = "eth\xf6";  // an interface name in Latin-1
  Sample s;
  s.Text = latin1;
  // A lone lead byte without its continuation gives one replacement character.
  s.MaybeText = "\xc3";
  s.Id = NodeId(latin1);
  s.Texts = {"ok", "\xff\xfe"};
  // These three bytes would encode a surrogate, which UTF-8 forbids. Each byte is replaced
  // separately, so three replacement characters come out.
  s.Records = {Inner{1, "\xed\xa0\x80"}};
  s.Any = boost::json::value(boost::json::string("\x80"));
  s.ById = {{NodeId(latin1), 1}};
  const std::string text = Write(s);
  for (const char* expected :
       {R"("text":"eth\uFFFD")", R"("maybe_text":"\uFFFD")", R"("id":"eth\uFFFD")",
        R"("texts":["ok","\uFFFD\uFFFD"])", R"("label":"\uFFFD\uFFFD\uFFFD")", R"("any":"\uFFFD")",
        R"("by_id":{"eth\uFFFD":1})"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
  }
  // What was written reads back, as valid text.
  const Sample back = Read<Sample>(text);
  // The replacement character U+FFFD is EF BF BD in UTF-8. The original byte F6 is lost for good.
  EXPECT_EQ(back.Text, "eth\xef\xbf\xbd");
}

TEST(JsonMappingTest, NegativeZeroSurvivesTheRoundTrip) {
  Sample s;
  s.Number = -0.0;
  s.MaybeNumber = -0.0;
  s.Any = boost::json::value(-0.0);
  const Sample back = Read<Sample>(Write(s));
  // Negative zero compares equal to zero, so only the sign bit shows whether it survived.
  EXPECT_TRUE(back.Number == 0 && std::signbit(back.Number));
  ASSERT_TRUE(back.MaybeNumber.has_value());
  EXPECT_TRUE(std::signbit(*back.MaybeNumber));
  // A bare -0 would be an integer literal and lose its sign, so the value must still be a double
  // after reading.
  ASSERT_TRUE(back.Any.is_double());
  EXPECT_TRUE(std::signbit(back.Any.get_double()));
  // Plain zero stays an integer text, for peers that read it as one.
  s.Number = 0.0;
  // The comma in the search text makes sure that nothing, such as a fraction, follows the 0.
  EXPECT_NE(Write(s).find(R"("number":0,)"), std::string::npos);
}

TEST(JsonMappingTest, RoundTrips) {
  Sample s;
  s.Flag = true;
  s.I64 = -42;
  s.U64 = std::numeric_limits<std::uint64_t>::max();
  // The sum is not exactly 0.3 but about 0.30000000000000004, so it survives only if the writer
  // keeps all the digits needed.
  s.Number = 0.1 + 0.2;
  s.Text = "line\nbreak \xf0\x9f\x98\x80";
  s.MaybeId = NodeId("n-9");
  s.Records = {Inner{3, "x"}};
  s.Any = Parse(R"({"k":[1.5,"\u00e9",null]})");
  for (Nulls nulls : {Nulls::Omit, Nulls::Write}) {
    const std::string text = Write(s, nulls);
    const Sample back = Read<Sample>(text);
    // Comparing the second text with the first covers all members in the table without an equality
    // operator for Sample. MaybeInt is left at its default on purpose: if it were cleared,
    // Nulls::Omit would drop it and reading would bring back 11.
    EXPECT_EQ(Write(back, nulls), text);
    EXPECT_EQ(back.Number, s.Number);
    EXPECT_EQ(back.Text, s.Text);
  }
  const boost::json::value value = ToValue(s);
  EXPECT_EQ(value.at("text").as_string(), s.Text);
  // The largest unsigned value must also survive the way through a JSON value, with no text in
  // between.
  EXPECT_EQ(FromValue<Sample>(value).U64, s.U64);
  const std::string text = Write(s);
  // The same document as raw bytes goes through the overload for byte vectors.
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(Read<Sample>(bytes).I64, -42);
}

}  // namespace
}  // namespace dravin::json
