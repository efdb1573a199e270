/*
 * Reads the host's steady clock in microseconds and dates such stamps by subtracting their age
 * from the time source's UTC now.
 */
#include "varnel/measurement/model/mono_clock.hpp"

#include <algorithm>
#include <chrono>
#include <ratio>

namespace varnel {

std::int64_t MonoClock::HostNowUs() noexcept {
  using Clock = std::chrono::steady_clock;
  static_assert(Clock::period::num == 1, "the counter must tick in whole fractions of a second");
  const auto ticks = static_cast<std::int64_t>(Clock::now().time_since_epoch().count());
  return TicksToUs(ticks, static_cast<std::int64_t>(Clock::period::den));
}

std::int64_t MonoClock::ToUnixMs(std::int64_t monoUs) const {
  const auto utcMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(time_->UtcNow().time_since_epoch()).count();
  const std::int64_t ageUs = std::max<std::int64_t>(0, NowUs() - monoUs);
  // The division drops part milliseconds: a stamp 2,500 us old gives UTC now less 2 ms.
  return static_cast<std::int64_t>(utcMs) - ageUs / 1000;
}

}  // namespace varnel
