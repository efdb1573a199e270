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

// Pauses: the owner neither reads nor writes, so no pong can be seen.
struct Event {
  enum Kind { Wake, Pause, Resume } What;
  std::chrono::milliseconds At;  // since the start
  std::uint64_t Pongs = 0;
  Action Expected = Action::Wait;
  std::chrono::milliseconds NextWake{};  // since the start; for wakes that do not expire
};

struct PauseScenario {
  const char* Name;
  std::vector<Event> Events;
};

class KeepAlivePauses : public ::testing::TestWithParam<PauseScenario> {};

TEST_P(KeepAlivePauses, TheTimeOutStandsStillWhileNothingIsRead) {
  KeepAliveSchedule schedule(kStart, 15s, 20s);
  const auto& events = GetParam().Events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    SCOPED_TRACE(::testing::Message() << "event " << i << " at " << e.At.count() << " ms");
    switch (e.What) {
      case Event::Pause:
        schedule.Pause(kStart + e.At);
        EXPECT_TRUE(schedule.Paused());
        break;
      case Event::Resume:
        schedule.Resume(kStart + e.At);
        EXPECT_FALSE(schedule.Paused());
        break;
      case Event::Wake:
        EXPECT_EQ(schedule.OnWake(kStart + e.At, e.Pongs), e.Expected);
        if (e.Expected != Action::Expire) {
          EXPECT_EQ(schedule.NextWake(), kStart + e.NextWake);
        }
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, KeepAlivePauses,
    ::testing::Values(
        PauseScenario{"PausedForMinutesAfterThePingThenAnswered",
                      {{Event::Wake, 15s, 0, Action::Ping, 30s},
                       {Event::Pause, 16s},
                       {Event::Wake, 30s, 0, Action::Wait, 49s},  // 19 s were left at the pause
                       {Event::Wake, 49s, 0, Action::Wait, 68s},
                       {Event::Wake, 300s, 0, Action::Wait, 319s},
                       {Event::Resume, 310s},
                       {Event::Wake, 319s, 1, Action::Ping, 334s}}},
        PauseScenario{"UnansweredAfterTheResumeExpiresWithTheTimeLeft",
                      {{Event::Wake, 15s, 0, Action::Ping, 30s},
                       {Event::Pause, 25s},  // 10 s left
                       {Event::Wake, 30s, 0, Action::Wait, 40s},
                       {Event::Resume, 100s},  // due at 110 s now
                       {Event::Wake, 109s, 0, Action::Wait, 110s},
                       {Event::Wake, 110s, 0, Action::Expire}}},
        PauseScenario{"DeadlinePassedBeforeThePauseStillExpires",
                      {{Event::Wake, 15s, 0, Action::Ping, 30s},
                       {Event::Pause, 36s},
                       {Event::Wake, 40s, 0, Action::Expire}}},
        PauseScenario{"PingWhilePausedCountsFromTheResume",
                      {{Event::Pause, 1s},
                       {Event::Wake, 15s, 0, Action::Ping, 30s},
                       {Event::Wake, 30s, 0, Action::Wait, 50s},
                       {Event::Resume, 40s},
                       {Event::Wake, 50s, 0, Action::Wait, 60s},
                       {Event::Wake, 60s, 0, Action::Expire}}},
        PauseScenario{"RepeatedPauseAndResumeChangeNothing",
                      {{Event::Wake, 15s, 0, Action::Ping, 30s},
                       {Event::Pause, 20s},
                       {Event::Pause, 30s},
                       {Event::Resume, 40s},
                       {Event::Resume, 45s},  // due at 55 s
                       {Event::Wake, 54s, 0, Action::Wait, 55s},
                       {Event::Wake, 55s, 0, Action::Expire}}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(KeepAliveSchedule, RefusesNonPositiveSpans) {
  EXPECT_THROW(KeepAliveSchedule(kStart, 0s, 20s), ArgumentOutOfRangeException);
  EXPECT_THROW(KeepAliveSchedule(kStart, 15s, -1s), ArgumentOutOfRangeException);
}

}  // namespace
}  // namespace dravin
