#include "dravin/link/keep_alive_schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "dravin/core/errors.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using Action = KeepAliveSchedule::Action;

const KeepAliveSchedule::TimePoint kStart{std::chrono::hours(1000)};

struct Step {
  std::chrono::milliseconds Wake;  // since the start
  std::uint64_t Pongs;
  Action Expected;
  std::chrono::milliseconds NextWake;  // since the start
};

struct Scenario {
  const char* Name;
  std::chrono::milliseconds Interval;
  std::chrono::milliseconds Timeout;
  std::vector<Step> Steps;
};

class KeepAliveScheduleScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(KeepAliveScheduleScenario, FollowsTheSteps) {
  const Scenario& scenario = GetParam();
  KeepAliveSchedule schedule(kStart, scenario.Interval, scenario.Timeout);
  EXPECT_EQ(schedule.NextWake(), kStart + scenario.Interval);
  for (std::size_t i = 0; i < scenario.Steps.size(); ++i) {
    const Step& step = scenario.Steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " at " << step.Wake.count() << " ms");
    EXPECT_EQ(schedule.OnWake(kStart + step.Wake, step.Pongs), step.Expected);
    if (step.Expected == Action::Expire) {
      EXPECT_TRUE(schedule.Expired());
      EXPECT_EQ(schedule.NextWake(), KeepAliveSchedule::TimePoint::max());
    } else {
      EXPECT_EQ(schedule.NextWake(), kStart + step.NextWake);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, KeepAliveScheduleScenario,
    ::testing::Values(
        Scenario{"AnsweredPingsEveryInterval",
                 15s,
                 20s,
                 {{15s, 0, Action::Ping, 30s}, {30s, 1, Action::Ping, 45s}, {45s, 2, Action::Ping, 60s}}},
        Scenario{"UnansweredPingExpiresAtTheTimeOut",
                 15s,
                 20s,
                 {{15s, 0, Action::Ping, 30s}, {30s, 0, Action::Wait, 35s}, {35s, 0, Action::Expire, 0s}}},
        Scenario{"OneMillisecondBeforeTheTimeOutIsStillAlive",
                 15s,
                 20s,
                 {{15s, 0, Action::Ping, 30s}, {30s, 0, Action::Wait, 35s}, {34999ms, 0, Action::Wait, 35s},
                  {35s, 0, Action::Expire, 0s}}},
        Scenario{"LatePongWithinTheTimeOutPingsAtOnce",
                 15s,
                 20s,
                 {{15s, 0, Action::Ping, 30s}, {30s, 0, Action::Wait, 35s}, {35s, 1, Action::Ping, 50s}}},
        Scenario{"EarlyWakesChangeNothing",
                 15s,
                 20s,
                 {{10s, 0, Action::Wait, 15s}, {15s, 0, Action::Ping, 30s}, {20s, 0, Action::Wait, 30s},
                  {30s, 1, Action::Ping, 45s}}},
        Scenario{"PongsBeforeThePingDoNotCount",
                 15s,
                 20s,
                 {{10s, 3, Action::Wait, 15s}, {15s, 3, Action::Ping, 30s}, {30s, 3, Action::Wait, 35s},
                  {35s, 3, Action::Expire, 0s}}},
        Scenario{"IntervalLongerThanTheTimeOut",
                 30s,
                 20s,
                 {{30s, 0, Action::Ping, 50s}, {50s, 1, Action::Wait, 60s}, {60s, 1, Action::Ping, 80s},
                  {80s, 1, Action::Expire, 0s}}},
        Scenario{"ExpiredStaysExpired",
                 15s,
                 20s,
                 {{15s, 0, Action::Ping, 30s}, {35s, 0, Action::Expire, 0s}, {40s, 5, Action::Expire, 0s}}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(KeepAliveSchedule, RefusesNonPositiveSpans) {
  EXPECT_THROW(KeepAliveSchedule(kStart, 0s, 20s), ArgumentOutOfRangeException);
  EXPECT_THROW(KeepAliveSchedule(kStart, 15s, -1s), ArgumentOutOfRangeException);
}

}  // namespace
}  // namespace dravin
