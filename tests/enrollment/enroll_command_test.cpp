#include "dravin/enrollment/enroll_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"

namespace dravin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// A complete command line without optional parts, kept as option and value pairs so that the
// refusal test can cut out one pair at a time.
const Args kRequired{"--server", "https://p.example", "--join", "tok", "--name", "n", "--identity-dir", "/d"};

// The extras go behind the required options, so a repeated --server in them loses to the first
// one.
Args With(Args extra) {
  Args args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The lookup does not care what the value looks like: after "--server" even "--join" is taken as
// the value. Matching is exact in case and has no "=" form. An empty argument is a value, whereas
// an option at the very end has none.
TEST(EnrollCommandTest, AnOptionsValueIsTheArgumentAfterItsFirstExactMatch) {
  struct Case {
    Args Arguments;
    std::optional<std::string> Value;
  };
  for (const Case& c : {
           Case{{"--server", "a", "--server", "b"}, "a"},
           Case{{"x", "--server", "--join", "t"}, "--join"},
           Case{{"--Server", "a"}, std::nullopt},
           Case{{"--server=a"}, std::nullopt},
           Case{{"--join", "t", "--server"}, std::nullopt},
           Case{{"--server", ""}, ""},
           Case{{}, std::nullopt},
       }) {
    EXPECT_EQ(EnrollCommand::OptionValue(c.Arguments, "--server"), c.Value);
  }
}

// Spaces and tabs go from both ends of an item, but those inside stay, as in "a b". Items left
// empty vanish, so an input of separators gives an empty list.
TEST(EnrollCommandTest, ControllersAreSplitAtCommasTrimmedAndEmptiesDropped) {
  EXPECT_THAT(EnrollCommand::SplitControllers("c1, c2 ,,\tc3 , "), ElementsAre("c1", "c2", "c3"));
  EXPECT_THAT(EnrollCommand::SplitControllers("only"), ElementsAre("only"));
  EXPECT_THAT(EnrollCommand::SplitControllers(" , ,,"), IsEmpty());
  EXPECT_THAT(EnrollCommand::SplitControllers(""), IsEmpty());
  EXPECT_THAT(EnrollCommand::SplitControllers("a b,c"), ElementsAre("a b", "c"));
}

TEST(EnrollCommandTest, ParsesEveryOption) {
  // The unknown --stray causes no error, and the second --server is passed over.
  const auto parsed = EnrollCommand::Parse(With({"--meta", R"({"site": "x"})", "--version", "1.2", "--genesis", "ab",
                                                 "--controllers", "c1, c2", "--stray", "--server", "ignored"}));
  ASSERT_TRUE(std::holds_alternative<EnrollOptions>(parsed));
  const auto& options = std::get<EnrollOptions>(parsed);
  EXPECT_EQ(options.Server, "https://p.example");
  EXPECT_EQ(options.Join, "tok");
  EXPECT_EQ(options.Name, "n");
  EXPECT_EQ(options.IdentityDir, "/d");
  ASSERT_TRUE(options.Meta.has_value());
  EXPECT_EQ(json::Write(*options.Meta), R"({"site":"x"})");
  EXPECT_EQ(options.Version, "1.2");
  EXPECT_EQ(options.Genesis, "ab");
  EXPECT_THAT(options.Controllers, ElementsAre("c1", "c2"));

  // A metadata value of null is held as no value at all, the same state as leaving --meta out.
  const auto defaults = std::get<EnrollOptions>(EnrollCommand::Parse(With({"--meta", "null"})));
  EXPECT_FALSE(defaults.Meta.has_value());
  EXPECT_EQ(defaults.Version, "0.0.0");
  EXPECT_FALSE(defaults.Genesis.has_value());
  EXPECT_THAT(defaults.Controllers, IsEmpty());
  // Controllers alone pin nothing; they are kept for a genesis that is not there.
  EXPECT_FALSE(std::get<EnrollOptions>(EnrollCommand::Parse(With({"--controllers", "c"}))).Genesis.has_value());
}

TEST(EnrollCommandTest, RefusesUsageErrorsWithTheirTexts) {
  const std::string usage(EnrollCommand::kUsage);
  const std::string genesis(EnrollCommand::kGenesisNeedsControllers);
  struct Case {
    Args Arguments;
    std::string Message;  // a prefix
  };
  std::vector<Case> cases;
  // Cuts one pair per pass: drop = 6 removes --identity-dir and "/d" and leaves the other three
  // options.
  for (std::size_t drop = 0; drop < kRequired.size(); drop += 2) {
    Args args = kRequired;
    args.erase(args.begin() + static_cast<long>(drop), args.begin() + static_cast<long>(drop) + 2);
    cases.push_back({args, usage});
  }
  cases.push_back({{"--server", "s", "--join", "t", "--name", "n", "--identity-dir"}, usage});
  cases.push_back({With({"--meta", "{x"}), "--meta is not valid JSON: "});
  // An empty value is still a value, so it reaches the JSON parser and fails there instead of
  // passing as absent.
  cases.push_back({With({"--meta", ""}), "--meta is not valid JSON: "});
  // Well-formed as a number but beyond the range of a double, which ends near 1.8e308, so it is
  // refused and not turned into infinity.
  cases.push_back({With({"--meta", "1e400"}), "--meta is not valid JSON: "});
  // The first object is complete; the second one behind it makes the text invalid.
  cases.push_back({With({"--meta", "{} {}"}), "--meta is not valid JSON: "});
  cases.push_back({With({"--genesis", "ab"}), genesis});
  cases.push_back({With({"--genesis", "ab", "--controllers", " , ,,"}), genesis});
  // With nothing after it, --controllers has no value, and the genesis is left without an owner.
  cases.push_back({With({"--genesis", "ab", "--controllers"}), genesis});
  for (const Case& c : cases) {
    const auto parsed = EnrollCommand::Parse(c.Arguments);
    // Must stop the test on failure, since std::get throws when the variant holds the other type.
    ASSERT_TRUE(std::holds_alternative<EnrollUsageError>(parsed)) << ::testing::PrintToString(c.Arguments);
    EXPECT_THAT(std::get<EnrollUsageError>(parsed).Message, StartsWith(c.Message));
  }
}

TEST(EnrollCommandTest, FormatsTheFinalLine) {
  // The directory is printed as it stands in the result, trailing slash included. The last field
  // is Pinned, switched on further down to get the other ending.
  EnrollmentResult result{"prb-7", "pending", "rel/dir/", false};
  EXPECT_EQ(EnrollCommand::SuccessLine(result),
            "enrolled as prb-7 (pending); identity written to rel/dir/; operator trust NOT pinned (no --genesis)");
  result.Pinned = true;
  EXPECT_EQ(EnrollCommand::SuccessLine(result),
            "enrolled as prb-7 (pending); identity written to rel/dir/; operator trust pinned");
  // The line has no newline of its own; the error's code goes into the brackets and its message
  // after the colon.
  EXPECT_EQ(EnrollCommand::FailureLine(DravinError(ErrorCode("x_y"), "403: no")), "enrollment failed (x_y): 403: no");
}

TEST(EnrollCommandTest, ThePanelsTextsAreEscapedSoTheLineStaysOneLine) {
  struct Case {
    std::string Text;
    std::string Printed;
  };
  const std::vector<Case> cases{
      {"\n\r\t", "\\x0a\\x0d\\x09"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      // C1 controls, CSI among them, in their UTF-8 form.
      {"\xC2\x80\xC2\x9B" "2J\xC2\x85", "\\u{80}\\u{9b}2J\\u{85}"},
      // Each byte that is not UTF-8, a lone C1 byte too.
      {"\x9B" "2J\xFF\xE2\x82", "\\x9b2J\\xff\\xe2\\x82"},
      // Printable text, non-ASCII included, stays as it is.
      {"prb-1 \xC2\xA0\xC3\xBC\xE2\x82\xAC \\x0a", "prb-1 \xC2\xA0\xC3\xBC\xE2\x82\xAC \\x0a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Printed);
    EXPECT_EQ(EnrollCommand::SuccessLine({c.Text, c.Text, "/d\n", true}),
              "enrolled as " + c.Printed + " (" + c.Printed + "); identity written to /d\n; operator trust pinned");
    EXPECT_EQ(EnrollCommand::FailureLine(DravinError(ErrorCode(c.Text), c.Text)),
              "enrollment failed (" + c.Printed + "): " + c.Printed);
  }
}

}  // namespace
}  // namespace dravin
