/*
 * Tests growing delays with a random part, using fixed draws so that exact values can be checked.
 * A delay is base * (0.5 + draw / 2000): the base starts at the initial delay, doubles with each
 * call and stops at the maximum, and Reset takes it back to the start. Without arguments the
 * initial delay is 1 s and the maximum 20 s.
 */
#include "dravin/core/backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "dravin/core/errors.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using Duration = Backoff::Duration;

// The ends of the accepted draw range: 0 gives half the base, 999 gives 0.9995 of it.
constexpr std::uint32_t MinDraw = 0;
constexpr std::uint32_t MaxDraw = 999;

Backoff::RandomSource Always(std::uint32_t value) {
  return [value] { return value; };
}

std::vector<Duration> Take(Backoff& backoff, int count) {
  std::vector<Duration> delays;
  for (int i = 0; i < count; ++i) delays.push_back(backoff.NextDelay());
  return delays;
}

// base * 0.9995 may come out one tick short after the double arithmetic and
// the truncation; anything else is a fault.
void ExpectJustUnder(Duration actual, Duration base, int call) {
  // The bases passed here are whole milliseconds, 10,000 ticks each, so dividing first loses
  // nothing: 1 s is 10,000,000 ticks and gives 9,995,000.
  const Duration exact(base.count() / 10'000 * 9'995);
  EXPECT_LE(actual, exact) << "call " << call;
  EXPECT_GE(actual, exact - Duration(1)) << "call " << call;
}

TEST(BackoffTest, DefaultsGrowFromOneSecondAndCapAtTwenty) {
  Backoff low(std::nullopt, std::nullopt, Always(MinDraw));
  // Half of the bases 1, 2, 4, 8, 16, 20 and 20 s; the sixth would be 32 s without the cap.
  EXPECT_EQ(Take(low, 7),
            (std::vector<Duration>{500ms, 1s, 2s, 4s, 8s, 10s, 10s}));

  Backoff high(std::nullopt, std::nullopt, Always(MaxDraw));
  const std::vector<Duration> bases{1s, 2s, 4s, 8s, 16s, 20s, 20s};
  for (int call = 0; call < 7; ++call) ExpectJustUnder(high.NextDelay(), bases[call], call + 1);

  // A draw of 500 gives 0.5 + 500 / 2000 = 0.75 of the base.
  Backoff middle(std::nullopt, std::nullopt, Always(500));
  EXPECT_EQ(middle.NextDelay(), 750ms);
  EXPECT_EQ(middle.NextDelay(), 1500ms);
}

TEST(BackoffTest, ResetStartsAgainFromTheInitialDelay) {
  Backoff backoff(std::nullopt, std::nullopt, Always(MinDraw));
  Take(backoff, 9);
  backoff.Reset();
  EXPECT_EQ(Take(backoff, 3), (std::vector<Duration>{500ms, 1s, 2s}));
}

TEST(BackoffTest, InitialAboveMaximumUsesTheMaximumAtOnce) {
  Backoff backoff(Duration(60s), Duration(20s), Always(MinDraw));
  EXPECT_EQ(Take(backoff, 3), (std::vector<Duration>{10s, 10s, 10s}));
}

TEST(BackoffTest, ZeroInitialGivesZeroForever) {
  Backoff backoff(Duration::zero(), std::nullopt, Always(MaxDraw));
  for (const auto delay : Take(backoff, 100)) EXPECT_EQ(delay, Duration::zero());
}

TEST(BackoffTest, OneToThirtySecondsReachesThirtyAtTheSixthCall) {
  Backoff low(Duration(1s), Duration(30s), Always(MinDraw));
  // The sixth base is 32 s cut to 30 s, so half of it is 15 s.
  EXPECT_EQ(Take(low, 8), (std::vector<Duration>{500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s}));
  Backoff high(Duration(1s), Duration(30s), Always(MaxDraw));
  const auto delays = Take(high, 6);
  ExpectJustUnder(delays[4], 16s, 5);
  ExpectJustUnder(delays[5], 30s, 6);
}

TEST(BackoffTest, OutOfRangeDrawsAreDiscarded) {
  std::deque<std::uint32_t> draws{1000, 1023, 0xFFFF'FFFF, 250, 999};
  int calls = 0;
  Backoff backoff(Duration(2s), std::nullopt, [&] {
    ++calls;
    const auto draw = draws.front();
    draws.pop_front();
    return draw;
  });
  // 2000 ms * (0.5 + 250 / 2000) = 1250 ms
  EXPECT_EQ(backoff.NextDelay(), 1250ms);
  // Three draws above 999 are thrown away and the fourth, 250, is used, which leaves the 999 for
  // the second call.
  EXPECT_EQ(calls, 4);
  ExpectJustUnder(backoff.NextDelay(), 4s, 2);
  EXPECT_EQ(calls, 5);
}

TEST(BackoffTest, DelaysAreTruncatedToHundredNanoseconds) {
  // 1 ms + 1 tick: half of it falls between two ticks.
  Backoff backoff(Duration(10'001), std::nullopt, Always(MinDraw));
  // 10,001 ticks * 0.5 = 5000.5, cut to 5000.
  EXPECT_EQ(backoff.NextDelay(), Duration(5'000));
}

TEST(BackoffTest, HugeDelaysDoNotOverflow) {
  // Doubling this base would overflow; it has to stay at the maximum, where draw 999 gives 0.9995
  // of it.
  Backoff backoff(Duration::max(), Duration::max(), Always(MaxDraw));
  for (const auto delay : Take(backoff, 25)) {
    EXPECT_GT(delay, Duration::max() / 2);
    EXPECT_LE(delay, Duration::max());
  }
}

TEST(BackoffTest, NegativeDelaysAreRefused) {
  EXPECT_THROW(Backoff(Duration(-1)), ArgumentOutOfRangeException);
  EXPECT_THROW(Backoff(std::nullopt, Duration(-1s)), ArgumentOutOfRangeException);
}

TEST(BackoffTest, CryptographicSourceJittersWithinTheBounds) {
  Backoff backoff;
  std::set<Duration> seen;
  for (int i = 0; i < 200; ++i) {
    // Resetting each time keeps the base at 1 s, so all delays share the bounds 500 ms and 999.5
    // ms.
    backoff.Reset();
    const auto delay = backoff.NextDelay();
    EXPECT_GE(delay, Duration(500ms));
    EXPECT_LE(delay, Duration(999'500us));
    seen.insert(delay);
  }
  // 200 draws out of 1000 values: all equal would mean no jitter at all.
  EXPECT_GT(seen.size(), 50u);
}

}  // namespace
}  // namespace dravin
