#include "varnel/measurement/model/mono_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "support/manual_time_provider.hpp"

namespace varnel {
namespace {

TEST(MonoClockTest, TicksToUsNeverOverflows) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  static_assert(MonoClock::TicksToUs(1'000'000'000, 1'000'000'000) == 1'000'000);
  static_assert(MonoClock::TicksToUs(2'999'999, 3'000'000) == 999'999);
  static_assert(MonoClock::TicksToUs(10'000'000, 10'000'000) == 1'000'000);
  // A naive ticks * 1e6 / f would overflow long before these.
  EXPECT_EQ(MonoClock::TicksToUs(max, 1'000'000'000), max / 1000);
  EXPECT_EQ(MonoClock::TicksToUs(max, 10'000'000), max / 10);
  constexpr std::int64_t acpi = 3'579'545;
  EXPECT_EQ(MonoClock::TicksToUs(max, acpi), static_cast<std::int64_t>(static_cast<__int128>(max) * 1'000'000 / acpi));
}

TEST(MonoClockTest, HostCounterIsMonotonic) {
  const MonoClock clock;
  std::int64_t last = clock.NowUs();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = clock.NowUs();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(MonoClockTest, ToUnixMsSubtractsTheAgeOfTheStampAndTreatsTheFutureAsNow) {
  dravin::testing::ManualTimeProvider time;
  std::atomic<std::int64_t> counter{50'000'000'000};
  const MonoClock clock(time, [&] { return counter.load(); });
  const std::int64_t utcMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.UtcNow().time_since_epoch()).count();

  EXPECT_EQ(clock.ToUnixMs(clock.NowUs()), utcMs);
  EXPECT_EQ(clock.ToUnixMs(clock.NowUs() - 2'500'000), utcMs - 2500);
  // Truncated toward the stamp's millisecond: 1.9999 ms old is 1 ms.
  EXPECT_EQ(clock.ToUnixMs(clock.NowUs() - 1'999), utcMs - 1);
  EXPECT_EQ(clock.ToUnixMs(clock.NowUs() + 3'000'000), utcMs);

  time.Advance(std::chrono::seconds(2));
  counter += 2'000'000;
  EXPECT_EQ(clock.ToUnixMs(50'000'000'000), utcMs);
}

}  // namespace
}  // namespace varnel
