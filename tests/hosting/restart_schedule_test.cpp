/*
 * Pins down how a daily restart time is read from text, chosen between configuration and
 * environment, turned into its next instant and replaced at run time. TryParse and FromConfig give
 * an optional RestartSchedule; NextAfter combines it with a UTC time into an OffsetDateTime whose
 * text form goes to the log. RestartController keeps a local schedule next to one set by the panel
 * and signals a panel change through a stop token. That token serves for one change, so a waiter
 * has to fetch a new one after each signal.
 */
#include "dravin/hosting/restart_schedule.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "dravin/core/console_node_log.hpp"
#include "dravin/core/errors.hpp"

namespace dravin {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The sum is a time in whole minutes that converts implicitly to UtcTime, so no cast is needed.
TimeProvider::UtcTime Utc(year_month_day date, minutes sinceMidnight) { return sys_days(date) + sinceMidnight; }

// White space is dropped at both ends but not inside, the hour and minute need two digits each,
// and the zone is nothing, an upper-case Z or a signed hh:mm. The offset limit applies to the
// whole value: +14:00 passes, +14:01 does not.
TEST(RestartScheduleTest, ParseTable) {
  struct Case {
    const char* text;
    std::optional<RestartSchedule> expected;
  };
  const Case cases[] = {
      {"04:00", RestartSchedule(4, 0, 0min)},
      {"04:00Z", RestartSchedule(4, 0, 0min)},
      {"04:00+00:00", RestartSchedule(4, 0, 0min)},
      {"04:00-00:00", RestartSchedule(4, 0, 0min)},
      {" \t04:00\n", RestartSchedule(4, 0, 0min)},
      {"  04:00+08:00 ", RestartSchedule(4, 0, 8h)},
      {"23:59-05:30", RestartSchedule(23, 59, -(5h + 30min))},
      {"00:00+14:00", RestartSchedule(0, 0, 14h)},
      {"00:00-14:00", RestartSchedule(0, 0, -14h)},
      {"12:34+13:59", RestartSchedule(12, 34, 13h + 59min)},
      {"24:00", std::nullopt},
      {"23:60", std::nullopt},
      {"4:00", std::nullopt},
      {"04:0", std::nullopt},
      {"04-00", std::nullopt},
      {"04:00z", std::nullopt},
      {"04:00 +08:00", std::nullopt},
      {"04:00+08", std::nullopt},
      {"04:00+0800", std::nullopt},
      {"04:00+08:60", std::nullopt},
      {"04:00+14:01", std::nullopt},
      {"04:00-15:00", std::nullopt},
      {"04:00+08:00x", std::nullopt},
      {"04:00ZZ", std::nullopt},
      {"04:00 Z", std::nullopt},
      {"\xD9\xA4\xD9\xA4:00", std::nullopt},  // Arabic-Indic digits are not ASCII digits
      {"+4:00", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RestartSchedule::TryParse(c.text), c.expected) << "'" << c.text << "'";
  }
  // Absent text gives the same empty result as malformed text, so a caller who must tell the two
  // apart needs FromConfig, which throws for the latter.
  EXPECT_EQ(RestartSchedule::TryParse(std::nullopt), std::nullopt);
}

// A blank environment value counts as not set and lets the configured text through. With both
// blank or absent the result is no schedule, not an error.
TEST(RestartScheduleTest, EnvironmentOverridesConfigurationUnlessBlank) {
  EXPECT_EQ(RestartSchedule::FromConfig("05:00", "03:30"), RestartSchedule(3, 30, 0min));
  EXPECT_EQ(RestartSchedule::FromConfig("05:00", "  "), RestartSchedule(5, 0, 0min));
  EXPECT_EQ(RestartSchedule::FromConfig("05:00", std::nullopt), RestartSchedule(5, 0, 0min));
  EXPECT_EQ(RestartSchedule::FromConfig(std::nullopt, "\t"), std::nullopt);
  EXPECT_EQ(RestartSchedule::FromConfig(" ", std::nullopt), std::nullopt);
}

// The environment text is chosen before it is parsed: a bad " 4:00 " fails even though the
// configured "04:00" is valid. The message quotes the text untrimmed.
TEST(RestartScheduleTest, UnparsableTextFailsWithTheTextAsTaken) {
  // A missing exception comes back as "no failure" and so shows up as a text mismatch; an
  // exception of another type escapes and fails the test.
  const auto failure = [](std::optional<std::string_view> configured, std::optional<std::string_view> environment) {
    try {
      RestartSchedule::FromConfig(configured, environment);
    } catch (const InvalidOperationException& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failure("25:00", std::nullopt), "restart_at must look like 04:00, 04:00Z or 04:00+08:00 (got '25:00')");
  EXPECT_EQ(failure("04:00", " 4:00 "), "restart_at must look like 04:00, 04:00Z or 04:00+08:00 (got ' 4:00 ')");
}

TEST(RestartScheduleTest, FromConfigReadsTheEnvironmentVariable) {
  // The last argument replaces a value that is already set, so the outcome does not depend on the
  // caller's environment.
  ASSERT_EQ(::setenv(RestartSchedule::EnvironmentVariable, "03:30", 1), 0);
  EXPECT_EQ(RestartSchedule::FromConfig("05:00"), RestartSchedule(3, 30, 0min));
  // Unsetting gives the second call its condition and also keeps the variable from reaching later
  // tests in the same process.
  ASSERT_EQ(::unsetenv(RestartSchedule::EnvironmentVariable), 0);
  EXPECT_EQ(RestartSchedule::FromConfig("05:00"), RestartSchedule(5, 0, 0min));
}

// The day is picked by the local date of the offset, not by the UTC date. For fiveWest, 04:00 UTC
// on 2 January is 23:00 on 1 January, so the next restart is 23:30 that same local day. A start
// exactly on the restart time moves on a full day: 20:00 UTC is already 04:00+08:00.
TEST(RestartScheduleTest, NextAfterAroundMidnightAndWithOffsets) {
  const auto eightEast = RestartSchedule(4, 0, 8h);  // 20:00 UTC
  const auto utcFour = RestartSchedule(4, 0, 0min);
  const auto fiveWest = RestartSchedule(23, 30, -5h);  // 04:30 UTC
  struct Case {
    RestartSchedule schedule;
    TimeProvider::UtcTime from;
    const char* expected;
  };
  const Case cases[] = {
      {eightEast, Utc(2026y / 1 / 1, 19h + 59min), "2026-01-02T04:00:00.0000000+08:00"},
      {eightEast, Utc(2026y / 1 / 1, 20h), "2026-01-03T04:00:00.0000000+08:00"},
      {utcFour, Utc(2026y / 1 / 1, 3h + 40min), "2026-01-01T04:00:00.0000000+00:00"},
      {utcFour, Utc(2026y / 1 / 1, 4h + 1min), "2026-01-02T04:00:00.0000000+00:00"},
      {utcFour, Utc(2025y / 12 / 31, 23h + 59min), "2026-01-01T04:00:00.0000000+00:00"},
      {fiveWest, Utc(2026y / 1 / 2, 4h), "2026-01-01T23:30:00.0000000-05:00"},
      {fiveWest, Utc(2026y / 1 / 2, 4h + 30min), "2026-01-02T23:30:00.0000000-05:00"},
      {RestartSchedule(0, 0, 14h), Utc(2026y / 2 / 28, 9h + 59min), "2026-03-01T00:00:00.0000000+14:00"},
  };
  for (const auto& c : cases) {
    const OffsetDateTime next = c.schedule.NextAfter(c.from);
    EXPECT_EQ(next.ToRoundTripString(), c.expected) << c.schedule.ToString();
    // The result is strictly later than the start, so a restart at the exact time cannot schedule
    // itself again at once. A fixed offset has no clock changes, hence the upper bound of 24
    // hours.
    EXPECT_GT(next.Instant, c.from);
    EXPECT_LE(next.Instant - c.from, 24h);
  }
}

TEST(RestartScheduleTest, RoundTripTextKeepsSevenFractionDigitsAndQuotingFollowsTheSign) {
  // The fraction adds up to 123456789 ns. Seven digits keep .1234567 and cut the 89, where
  // rounding would give .1234568. The offset of -90 minutes moves midnight back to 22:30 on the
  // day before.
  const OffsetDateTime odd{Utc(2026y / 1 / 2, 0min) + 1234567ns * 100 + 89ns, -90min};
  EXPECT_EQ(odd.ToRoundTripString(), "2026-01-01T22:30:00.1234567-01:30");
  const OffsetDateTime positive{Utc(2026y / 1 / 1, 20h), 8h};
  // A "+" is not a bare character of the log line.
  EXPECT_EQ(ConsoleNodeLog::Quote(positive.ToRoundTripString()), "\"2026-01-02T04:00:00.0000000+08:00\"");
  EXPECT_EQ(ConsoleNodeLog::Quote(odd.ToRoundTripString()), odd.ToRoundTripString());
}

TEST(RestartScheduleTest, ValueRulesAndTextForm) {
  // The constructor keeps the parser's limits but reports a breach by throwing.
  EXPECT_THROW(RestartSchedule(24, 0, 0min), ArgumentOutOfRangeException);
  EXPECT_THROW(RestartSchedule(0, 0, 14h + 1min), ArgumentOutOfRangeException);
  EXPECT_EQ(RestartSchedule(4, 5, -(8h + 30min)).ToString(),
            "RestartSchedule { TimeOfDay = 04:05:00, Offset = -08:30:00 }");
}

TEST(RestartControllerTest, LocalScheduleWinsOverThePanels) {
  RestartController withLocal(RestartSchedule(3, 0, 0min));
  // True means that the text was accepted and stored, not that it is in force: the local schedule
  // still decides Effective.
  EXPECT_TRUE(withLocal.TrySetPanelSchedule("05:00"));
  EXPECT_EQ(withLocal.Effective(), RestartSchedule(3, 0, 0min));
  EXPECT_EQ(withLocal.Panel(), RestartSchedule(5, 0, 0min));

  RestartController panelOnly(std::nullopt);
  EXPECT_EQ(panelOnly.Effective(), std::nullopt);
  EXPECT_TRUE(panelOnly.TrySetPanelSchedule("05:00+01:00"));
  EXPECT_EQ(panelOnly.Effective(), RestartSchedule(5, 0, 1h));
}

TEST(RestartControllerTest, EverySuccessfulSetWakesAndARefusedOneChangesNothing) {
  RestartController controller(std::nullopt);
  ASSERT_TRUE(controller.TrySetPanelSchedule("05:00"));
  // The token belongs to the source in place at this moment, so it has to be taken before the set
  // it should report.
  StopToken before = controller.ChangeToken();

  EXPECT_FALSE(controller.TrySetPanelSchedule("5:00"));
  EXPECT_FALSE(before.StopRequested());
  EXPECT_EQ(controller.Panel(), RestartSchedule(5, 0, 0min));

  EXPECT_TRUE(controller.TrySetPanelSchedule("05:00"));
  EXPECT_TRUE(before.StopRequested()) << "an unchanged value still wakes";
  StopToken after = controller.ChangeToken();
  EXPECT_FALSE(after.StopRequested()) << "a fresh source is in place";

  // Blank text clears the panel schedule and counts as a success, so it signals like a new time
  // does.
  EXPECT_TRUE(controller.TrySetPanelSchedule("  "));
  EXPECT_TRUE(after.StopRequested());
  EXPECT_EQ(controller.Panel(), std::nullopt);
  EXPECT_TRUE(controller.TrySetPanelSchedule(std::nullopt));
}

TEST(RestartControllerTest, DisposeReleasesTheChangeSourceWithoutSignalling) {
  RestartController controller(std::nullopt);
  StopToken token = controller.ChangeToken();
  controller.Dispose();
  // Disposing twice is allowed; the second call does nothing further.
  controller.Dispose();
  EXPECT_FALSE(token.StopRequested());
  // A token handed out earlier can no longer fire, so Dispose does not wake whoever waits on it.
  EXPECT_FALSE(token.StopPossible());
  EXPECT_THROW(controller.ChangeToken(), ObjectDisposedException);
  EXPECT_THROW(controller.TrySetPanelSchedule("04:00"), ObjectDisposedException);
}

}  // namespace
}  // namespace dravin
