// The send schedules of the UDP blocks as plain logic: the echo period and
// the train pacer driven by a virtual counter, so that stalls, catch-up and
// the end of a train are exact and need no real time.

#include <gtest/gtest.h>

#include <algorithm>

#include "dravin/core/errors.hpp"
#include "varnel/measurement/udp/pacing.hpp"

namespace varnel {
namespace {

using Action = TrainPacer::Action;
using namespace std::chrono_literals;

TEST(PeriodOfRate, WholeHundredNanosecondUnitsTruncated) {
  struct Case {
    std::int64_t Rate;
    std::chrono::nanoseconds Period;
  };
  for (const Case c : {Case{1, 1s}, Case{3, 333'333'300ns}, Case{7, 142'857'100ns}, Case{10, 100ms},
                       Case{200, 5ms}}) {
    EXPECT_EQ(PeriodOfRate(c.Rate), c.Period) << c.Rate << " Hz";
  }
  EXPECT_THROW(PeriodOfRate(0), dravin::ArgumentOutOfRangeException);
}

TEST(TrainPacer, BurstIsFivePercentOfASecondAndAtLeastOne) {
  struct Case {
    double Mbps;
    std::int64_t Size;
    std::int64_t Burst;
  };
  for (const Case c : {Case{10, 1250, 50}, Case{1000, 1250, 5000}, Case{0.1, 1250, 1}, Case{0.1, 200, 3},
                       Case{0.8, 1250, 4}}) {
    const TrainPacer pacer(TrainPacketsPerSecond(c.Mbps, c.Size), 1'000'000, 0, 10'000'000);
    EXPECT_EQ(pacer.Burst(), c.Burst) << c.Mbps << " Mbit/s, " << c.Size << " B";
  }
  EXPECT_DOUBLE_EQ(TrainPacketsPerSecond(10, 1250), 1000.0);
}

TEST(TrainPacer, EndIsTheDurationOnTheCountersOwnScale) {
  // 2.5 s on a nanosecond counter and on a microsecond one.
  EXPECT_EQ(TrainPacer(1000, 1'000'000'000, 7, 25'000'000).EndTicks(), 7 + 2'500'000'000);
  EXPECT_EQ(TrainPacer(1000, 1'000'000, 7, 25'000'000).EndTicks(), 7 + 2'500'000);
}

TEST(TrainPacer, FirstPacketAtOnceThenSleepOrSpinByHowFarTheNextIs) {
  // 100 packets a second: the next is 10 ms away, far enough to sleep.
  const TrainPacer slow(100, 1'000'000, 1'000, 10'000'000);
  EXPECT_EQ(slow.Next(1'000, 0).What, Action::Send);
  EXPECT_EQ(slow.Next(1'000, 0).Until, 1);
  EXPECT_EQ(slow.Next(1'000, 1).What, Action::Sleep);
  EXPECT_EQ(slow.Next(1'000 + 7'999, 1).What, Action::Sleep);  // due in 2.001 ms
  EXPECT_EQ(slow.Next(1'000 + 8'000, 1).What, Action::Spin);   // due in 2 ms
  EXPECT_EQ(slow.Next(1'000 + 10'000, 1).What, Action::Send);
  EXPECT_EQ(slow.Next(1'000 + 10'000, 1).Until, 2);

  // 1000 packets a second: every next packet is within the spin window.
  const TrainPacer fast(1000, 1'000'000, 0, 10'000'000);
  EXPECT_EQ(fast.Next(0, 1).What, Action::Spin);
}

TEST(TrainPacer, StalledCounterCatchesUpByAtMostOneBurstPerPass) {
  // 1000 packets a second, burst 50; the counter stands still 3 s into a
  // 10 s train, as if the sender had been descheduled that long.
  const TrainPacer pacer(1000, 1'000'000, 0, 100'000'000);
  const std::int64_t now = 3'000'000;
  std::int64_t next = 0;
  int passes = 0;
  for (;;) {
    const TrainPacer::Step step = pacer.Next(now, next);
    if (step.What != Action::Send) {
      EXPECT_EQ(step.What, Action::Spin);
      break;
    }
    ASSERT_LE(step.Until - next, pacer.Burst()) << "pass " << passes;
    ASSERT_GT(step.Until, next);
    next = step.Until;
    ++passes;
    ASSERT_LT(passes, 1000) << "the pacer never stops sending under a stalled counter";
  }
  // Exactly the packets due by then, no more, in full bursts but the last.
  EXPECT_EQ(next, 3001);
  EXPECT_EQ(passes, (3001 + 49) / 50);
}

TEST(TrainPacer, EndStopsEvenWithPacketsDue) {
  const TrainPacer pacer(1000, 1'000'000, 0, 10'000'000);
  EXPECT_EQ(pacer.Next(1'000'000, 0).What, Action::Stop);
  EXPECT_EQ(pacer.Next(999'999, 0).What, Action::Send);
}

// A sender loop on a virtual microsecond counter: each send costs
// `sendCostUs`, a sleep 1 ms, a spin 1 µs; `stallAtUs` freezes nothing but
// jumps the counter by `stallUs` once, as a descheduled thread sees it.
struct Simulation {
  double Pps;
  std::int64_t DurationS;
  std::int64_t SendCostUs;
  std::int64_t StallAtUs;
  std::int64_t StallUs;
};

TEST(TrainPacer, WholeTrainKeepsToItsScheduleAndNeverOutrunsIt) {
  for (const Simulation s : {Simulation{1000, 2, 0, -1, 0}, Simulation{100'000, 1, 3, -1, 0},
                             Simulation{100'000, 1, 0, 200'000, 300'000}, Simulation{12.5, 4, 5, 1'000'000, 2'000'000},
                             Simulation{100'000, 1, 12, -1, 0}}) {
    SCOPED_TRACE(std::to_string(s.Pps) + " pps, send cost " + std::to_string(s.SendCostUs) + " us");
    const TrainPacer pacer(s.Pps, 1'000'000, 0, s.DurationS * 10'000'000);
    std::int64_t now = 0;
    std::int64_t next = 0;
    bool stalled = false;
    for (int passes = 0;; ++passes) {
      ASSERT_LT(passes, 50'000'000);
      if (!stalled && s.StallAtUs >= 0 && now >= s.StallAtUs) {
        now += s.StallUs;
        stalled = true;
      }
      const TrainPacer::Step step = pacer.Next(now, next);
      if (step.What == Action::Stop) break;
      if (step.What == Action::Send) {
        ASSERT_LE(step.Until - next, pacer.Burst());
        for (; next < step.Until; ++next) {
          // Never ahead of the schedule: packet k is not sent before k / pps.
          ASSERT_LE(static_cast<double>(next) / s.Pps, static_cast<double>(now) / 1e6 + 1e-9) << "packet " << next;
          now += s.SendCostUs;
        }
      } else if (step.What == Action::Sleep) {
        // A sleep never starts when the next packet is due within 2 ms.
        ASSERT_GT(static_cast<double>(next) / s.Pps - static_cast<double>(now) / 1e6, TrainPacer::SpinWindowS);
        now += 1000;
      } else {
        now += 1;
      }
    }
    const double expected = s.Pps * static_cast<double>(s.DurationS);
    if (s.SendCostUs * s.Pps < 1e6) {
      // A sender that keeps up sends the whole train, give or take the last.
      EXPECT_NEAR(static_cast<double>(next), expected, 1.0);
    } else {
      // One that cannot keeps sending as fast as it can, and no faster.
      EXPECT_LT(static_cast<double>(next), expected);
      EXPECT_GT(static_cast<double>(next), 0.9 * 1e6 / static_cast<double>(s.SendCostUs) * s.DurationS);
    }
  }
}

}  // namespace
}  // namespace varnel
