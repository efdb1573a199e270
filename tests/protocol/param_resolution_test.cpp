/*
 * Checks how a map of given parameters is resolved against the specifications a kind declares:
 * missing ones get defaults, good ones are normalised, and bad or undeclared names get an error
 * text. The main test is a table that goes from kind name and JSON text through Kinds::Find, the
 * parser and ParamResolution::Resolve, then compares the outcome as text. The later tests drive
 * single specifications, typed reads and equality directly. Expected texts repeat bounds, defaults
 * and order from the catalogue of kinds, so a change there has to be matched here.
 */
#include "varnel/protocol/param_resolution.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_mapping.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {
namespace {

// Comparing text is what makes the table strict: equality of Boost.JSON objects ignores member
// order, while the text also pins the order and the number form, such as 10 rather than 1e1.
std::string Text(const boost::json::object& map) { return dravin::json::Write(map); }

// Boost.JSON objects keep insertion order, so the text shows the errors in the order the
// resolution lists them, and with it whether declared names come before undeclared ones.
std::string ErrorsText(const ParamResolution::ErrorMap& errors) {
  boost::json::object map;
  for (const auto& [name, text] : errors) map[name] = text;
  return Text(map);
}

struct Case {
  std::string Label;
  std::string Kind;
  // JSON text of the params map; "null" for no map at all.
  std::string Params;
  // On success the resolved map, otherwise the errors map, both as JSON text.
  bool Valid;
  // Compared character by character, so it has no spaces and lists its members in the order the
  // resolution must produce.
  std::string Expected;
};

TEST(ParamResolutionTest, Table) {
  // Some rows sit on edges that are easy to disturb. 18446744073709551615 is 2^64 - 1, which fits
  // an unsigned but not a signed 64-bit integer, and it is refused as no integer rather than as
  // out of range. 10.0 and 1e2 are refused for integers though whole, while a number takes 2.50 or
  // 1e1 and is written back as 2.5 or 10. One undeclared name fails the whole map, even when the
  // rest is valid.
  const std::vector<Case> cases = {
      // Defaults, in declaration order.
      {"no map", "udp_echo", "null", true, R"({"rate_hz":10,"size":64,"port":7443})"},
      {"empty map", "connect", "{}", true, R"({"per_minute":6,"tls":true,"timeout_ms":5000,"port":7444})"},
      {"number default in shortest form", "udp_train", "{}", true,
       R"({"mbps":10,"size":1250,"duration_s":10,"direction":"rev","port":7443})"},
      {"given and defaulted, in declaration order", "tcp_bulk", R"({"tls":false,"streams":16})", true,
       R"({"streams":16,"duration_s":4,"direction":"rev","sample_ms":100,"port":7444,"tls":false})"},
      {"tls defaults per kind", "tcp_echo", "{}", true,
       R"({"rate_hz":20,"min":32,"max":64,"tcp_info_ms":100,"port":7444,"tls":false})"},
      // Integers.
      {"integer at both ends", "udp_echo", R"({"rate_hz":200,"size":44})", true,
       R"({"rate_hz":200,"size":44,"port":7443})"},
      {"integer below range", "udp_echo", R"({"rate_hz":0})", false, R"({"rate_hz":"must be between 1 and 200"})"},
      {"integer above range", "udp_echo", R"({"port":65536})", false, R"({"port":"must be between 1 and 65535"})"},
      {"negative integer", "hold", R"({"heartbeat_s":-5})", false, R"({"heartbeat_s":"must be between 5 and 300"})"},
      {"integer written with a fraction", "udp_echo", R"({"rate_hz":10.0})", false,
       R"({"rate_hz":"must be an integer"})"},
      {"integer written with an exponent", "udp_echo", R"({"rate_hz":1e2})", false,
       R"({"rate_hz":"must be an integer"})"},
      {"integer as a string", "udp_echo", R"({"rate_hz":"10"})", false, R"({"rate_hz":"must be an integer"})"},
      {"integer beyond 64 bits", "udp_echo", R"({"rate_hz":18446744073709551615})", false,
       R"({"rate_hz":"must be an integer"})"},
      {"integer as explicit null", "udp_echo", R"({"rate_hz":null})", false, R"({"rate_hz":"must be an integer"})"},
      {"integer as a boolean", "udp_echo", R"({"size":true})", false, R"({"size":"must be an integer"})"},
      // Numbers.
      {"number accepted as given integer", "udp_train", R"({"mbps":5})", true,
       R"({"mbps":5,"size":1250,"duration_s":10,"direction":"rev","port":7443})"},
      {"number normalised", "udp_train", R"({"mbps":2.50})", true,
       R"({"mbps":2.5,"size":1250,"duration_s":10,"direction":"rev","port":7443})"},
      {"number with exponent normalised", "udp_train", R"({"mbps":1e1})", true,
       R"({"mbps":10,"size":1250,"duration_s":10,"direction":"rev","port":7443})"},
      {"number at both ends", "udp_train", R"({"mbps":0.1})", true,
       R"({"mbps":0.1,"size":1250,"duration_s":10,"direction":"rev","port":7443})"},
      {"number at the top", "udp_train", R"({"mbps":1000.0})", true,
       R"({"mbps":1000,"size":1250,"duration_s":10,"direction":"rev","port":7443})"},
      {"number below range", "udp_train", R"({"mbps":0.05})", false,
       R"({"mbps":"must be between 0.1 and 1000"})"},
      {"number above range", "udp_train", R"({"mbps":1000.5})", false,
       R"({"mbps":"must be between 0.1 and 1000"})"},
      {"number as a boolean", "udp_train", R"({"mbps":true})", false, R"({"mbps":"must be a number"})"},
      {"number as a string", "udp_train", R"({"mbps":"5"})", false, R"({"mbps":"must be a number"})"},
      {"number too large for a double", "udp_train", R"({"mbps":1e400})", false, R"({"mbps":"must be a number"})"},
      // Booleans.
      {"boolean", "connect", R"({"tls":false})", true, R"({"per_minute":6,"tls":false,"timeout_ms":5000,"port":7444})"},
      {"boolean as a string", "connect", R"({"tls":"true"})", false, R"({"tls":"must be a boolean"})"},
      {"boolean as a number", "connect", R"({"tls":1})", false, R"({"tls":"must be a boolean"})"},
      // Enumerations.
      {"enumeration", "tcp_bulk", R"({"direction":"bidir"})", true,
       R"({"streams":4,"duration_s":4,"direction":"bidir","sample_ms":100,"port":7444,"tls":true})"},
      {"enumeration in another case", "udp_train", R"({"direction":"REV"})", false,
       R"({"direction":"must be one of: fwd, rev, bidir"})"},
      {"enumeration as a number", "udp_train", R"({"direction":1})", false,
       R"({"direction":"must be one of: fwd, rev, bidir"})"},
      // Undeclared names and the order of errors.
      {"undeclared name alone fails", "udp_echo", R"({"rate_hz":5,"burst":1})", false,
       R"({"burst":"is not a parameter of this kind"})"},
      {"name in another case is undeclared", "udp_echo", R"({"Rate_hz":5})", false,
       R"({"Rate_hz":"is not a parameter of this kind"})"},
      {"declared errors first, then undeclared", "udp_echo", R"({"zzz":true,"rate_hz":0})", false,
       R"({"rate_hz":"must be between 1 and 200","zzz":"is not a parameter of this kind"})"},
      {"declared errors in declaration order, undeclared in map order", "udp_train",
       R"({"b":1,"port":0,"a":2,"mbps":false})", false,
       R"({"mbps":"must be a number","port":"must be between 1 and 65535","b":"is not a parameter of this kind","a":"is not a parameter of this kind"})"},
      {"a parameter of another kind", "hold", R"({"tls":true})", false,
       R"({"tls":"is not a parameter of this kind"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    const auto kind = Kinds::Find(c.Kind);
    // Leaves the test here because kind is dereferenced below; the remaining rows are then not
    // run.
    ASSERT_NE(kind, nullptr);
    // Kept in a local because Resolve is handed a pointer into it. The text "null" parses to a
    // null value, which becomes a null pointer and stands for no map.
    const boost::json::value given = dravin::json::Parse(c.Params);
    const ParamResolution r =
        ParamResolution::Resolve(kind->Params(), given.is_null() ? nullptr : &given.as_object());
    EXPECT_EQ(r.IsValid(), c.Valid);
    if (c.Valid) {
      ASSERT_TRUE(r.Values().has_value());
      EXPECT_EQ(Text(r.Values()->Map()), c.Expected);
      EXPECT_TRUE(r.Errors().empty());
    } else {
      EXPECT_FALSE(r.Values().has_value());
      EXPECT_EQ(ErrorsText(r.Errors()), c.Expected);
    }
  }
}

TEST(ParamResolutionTest, OptionalMapAndErrorLookup) {
  const auto& params = Kinds::Find("udp_echo")->Params();
  // An empty optional counts as no map, just as a null pointer does in the table, so rate_hz falls
  // back to its default of 10.
  const ParamResolution none = ParamResolution::Resolve(params, std::optional<boost::json::object>());
  ASSERT_TRUE(none.IsValid());
  EXPECT_EQ(none.Values()->GetInt("rate_hz"), 10);

  const ParamResolution bad =
      ParamResolution::Resolve(params, std::optional<boost::json::object>(boost::json::object{{"size", 1}}));
  // The lookup yields null for a name without an error, so the pointer is checked before it is
  // read.
  ASSERT_NE(bad.ErrorFor("size"), nullptr);
  EXPECT_EQ(*bad.ErrorFor("size"), "must be between 44 and 1400");
  EXPECT_EQ(bad.ErrorFor("rate_hz"), nullptr);
}

// TryResolve writes both outputs on either outcome, so a caller may reuse its variables. Here 3
// replaces the stale value and empties the error, then 9, above the maximum of 5, turns the 3 into
// null and sets the error.
TEST(ParamResolutionTest, TryResolveClearsItsOutputs) {
  // The arguments are name, description, unit, default, minimum and maximum.
  const IntParam param("n", "", std::nullopt, 1, 1, 5);
  boost::json::value resolved = "stale";
  std::string error = "stale";
  EXPECT_TRUE(param.TryResolve(boost::json::value(3), resolved, error));
  EXPECT_EQ(resolved, boost::json::value(3));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(param.TryResolve(boost::json::value(9), resolved, error));
  EXPECT_TRUE(resolved.is_null());
  EXPECT_EQ(error, "must be between 1 and 5");
}

TEST(ParamResolutionTest, NegativeBoundsInErrorTexts) {
  // The default of 0 lies outside -10 to -1, and the constructor takes it all the same; here only
  // the value passed to TryResolve is held against the bounds.
  const IntParam param("offset", "", std::nullopt, 0, -10, -1);
  boost::json::value resolved;
  std::string error;
  EXPECT_FALSE(param.TryResolve(boost::json::value(0), resolved, error));
  EXPECT_EQ(error, "must be between -10 and -1");
  // The bound 1e6 has to be written as 1000000, without an exponent. The given -3 is an integer,
  // which a number parameter accepts and then finds below -2.5.
  const NumberParam number("gain", "", std::nullopt, 0, -2.5, 1e6);
  EXPECT_FALSE(number.TryResolve(boost::json::value(-3), resolved, error));
  EXPECT_EQ(error, "must be between -2.5 and 1000000");
}

TEST(ParamValuesTest, TypedReads) {
  // Built straight from a map, with no specification behind it. The one conversion is from integer
  // to number, 5 to 5.0; 2.5 is not cut to 2, and 7 is not taken as true. A missing name and a
  // wrong type raise the same exception.
  const ParamValues values(boost::json::object{{"i", 7}, {"n", 2.5}, {"whole", 5}, {"b", true}, {"s", "rev"}});
  EXPECT_EQ(values.GetInt("i"), 7);
  EXPECT_EQ(values.GetNumber("n"), 2.5);
  EXPECT_EQ(values.GetNumber("whole"), 5.0);  // a number stored in its integer form
  EXPECT_TRUE(values.GetBool("b"));
  EXPECT_EQ(values.GetString("s"), "rev");
  EXPECT_THROW((void)values.GetInt("missing"), dravin::InvalidOperationException);
  EXPECT_THROW((void)values.GetInt("n"), dravin::InvalidOperationException);
  EXPECT_THROW((void)values.GetBool("i"), dravin::InvalidOperationException);
  EXPECT_THROW((void)values.GetString("b"), dravin::InvalidOperationException);
  EXPECT_THROW((void)values.GetNumber("s"), dravin::InvalidOperationException);
}

TEST(ParamSpecTest, EqualityAndTextForm) {
  // e1 and e2 share this one list, while e3 gets a second list with equal content.
  const auto values = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"});
  const EnumParam e1("d", "", std::nullopt, "a", values);
  const EnumParam e2("d", "", std::nullopt, "a", values);
  const EnumParam e3("d", "", std::nullopt, "a",
                     std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(e1 == e2);
  EXPECT_FALSE(e1 == e3);  // the value list compares by identity
  EXPECT_FALSE(IntParam("x", "", std::nullopt, 1, 0, 2) == BoolParam("x", "", std::nullopt, true));
  EXPECT_TRUE(IntParam("x", "", "s", 1, 0, 2) == IntParam("x", "", "s", 1, 0, 2));
  EXPECT_FALSE(IntParam("x", "", "s", 1, 0, 2) == IntParam("x", "", std::nullopt, 1, 0, 2));

  // Both direction parameters of the catalogue share one value list.
  const auto& train = Kinds::Find("udp_train")->Params();
  const auto& bulk = Kinds::Find("tcp_bulk")->Params();
  // The indexes follow declaration order: direction is fourth in udp_train and third in tcp_bulk.
  // Giving each kind its own copy of the list would make this fail, as it does for e3 above.
  EXPECT_TRUE(*train[3] == *bulk[2]);

  EXPECT_EQ(train[0]->ToString(),
            "NumberParam { Name = mbps, Description = , Unit = Mbit/s, Type = Number, DefaultValue = 10, "
            "Default = 10, Min = 0.1, Max = 1000 }");
}

}  // namespace
}  // namespace varnel
